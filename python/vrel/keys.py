"""Keys between Python and the library: str on this side, bytes on the other. The bytes
of a key that are not UTF-8 are lone surrogates in its str, as os.fsdecode gives them,
both in what a listing hands out and in what every call sends, so any key a listing names
can be opened, read and removed."""


def key_bytes(key, what="key"):
    """The bytes the library gets for key; TypeError or ValueError for what no key is."""
    if not isinstance(key, str):
        raise TypeError(f"the {what} must be a str, not {type(key).__name__}")
    if "\0" in key:
        raise ValueError(f"the {what} {key!r} holds a NUL character")
    try:
        return key.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raise ValueError(f"the {what} {key!r} holds a surrogate that stands for no byte") from None


def key_text(raw):
    """The key the library's bytes raw name: key_bytes' inverse."""
    return raw.decode("utf-8", "surrogateescape")
