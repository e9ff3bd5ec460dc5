from orvantel.local_service.command import main

main()
