"""What the tests against the local Messages service share: a key that must
never show, and an environment in which the real client package can reach
nothing but 127.0.0.1."""

KEY = "sk-ant-local-5e1d9c7a-never-leaves-this-machine"

# Variables that would send the client elsewhere or add to its requests.
CLEARED_ENV = (
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
    "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS",
)


def isolate(monkeypatch):
    for name in CLEARED_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
