"""Stand-ins rebound in the module namespace, and the binding that puts them
there and takes them away again."""

import types

_MISSING = object()


class Namespace:
    """Rebinds names in the module namespace and restores them afterwards."""

    def __init__(self):
        import orvantel.summarizer as summarizer

        self._ns = summarizer.__dict__
        self._order = list(self._ns)
        self._saved = {}

    def set(self, **names):
        for name, value in names.items():
            self._saved.setdefault(name, self._ns.get(name, _MISSING))
            self._ns[name] = value

    def delete(self, *names):
        for name in names:
            self._saved.setdefault(name, self._ns.get(name, _MISSING))
            self._ns.pop(name, None)

    def restore(self):
        for name, value in self._saved.items():
            if value is _MISSING:
                self._ns.pop(name, None)
            else:
                self._ns[name] = value
        self._saved.clear()
        # A deleted name comes back at the end; put the original order back,
        # which other tests check.
        if list(self._ns) != self._order:
            entries = {key: self._ns.pop(key) for key in list(self._ns)}
            self._ns.update((key, entries.pop(key)) for key in self._order if key in entries)
            self._ns.update(entries)


class FakeAnthropic:
    """Stands where the `anthropic` package stands: `Anthropic(api_key=...)`
    gives a client whose `messages.create(**kwargs)` records its keywords and
    answers with the next scripted reply (a text, an exception to raise, or a
    ready reply object)."""

    def __init__(self):
        self.replies = []
        self.clients = []  # the api_key of each client made
        self.requests = []  # the keyword arguments of each create call

    def reply(self, *items):
        self.replies.extend(items)

    def Anthropic(self, **kwargs):
        self.clients.append(kwargs)
        fake = self

        class Messages:
            def create(self, **request):
                fake.requests.append(request)
                item = fake.replies.pop(0) if fake.replies else ConnectionError("no reply scripted")
                if isinstance(item, BaseException):
                    raise item
                if isinstance(item, str):
                    return types.SimpleNamespace(content=[types.SimpleNamespace(text=item)])
                return item

        return types.SimpleNamespace(messages=Messages())
