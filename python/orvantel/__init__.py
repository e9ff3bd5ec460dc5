"""orvantel: indexes a code base and describes each file with a language model."""
