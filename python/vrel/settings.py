"""Connection settings and compression names, read the way the vrel tool reads them:
what the caller gives wins, the OSS_* environment fills the rest, and an endpoint given
empty is an error, never a fall-back to the environment."""
import os

from . import _library as lib

# Setting: (environment variable, what the tool's error says it is).
VARIABLES = {
    "endpoint": ("OSS_ENDPOINT", "endpoint"),
    "bucket": ("OSS_BUCKET", "bucket"),
    "access_key_id": ("OSS_ACCESS_KEY_ID", "access key id"),
    "access_key_secret": ("OSS_ACCESS_KEY_SECRET", "access key secret"),
    "security_token": ("OSS_SESSION_TOKEN", "security token"),
}
REQUIRED = ("endpoint", "bucket", "access_key_id", "access_key_secret")


def complete(given):
    """given (setting: value or None) with what is missing taken from the environment;
    ValueError names the first required setting that is still missing."""
    if given.get("endpoint") == "":
        raise ValueError("the endpoint is empty: give HOST[:PORT], or None to use OSS_ENDPOINT")
    settings = {}
    for name, (variable, what) in VARIABLES.items():
        value = given.get(name)
        settings[name] = value if value is not None else os.environ.get(variable) or None
    for name in REQUIRED:
        if not settings[name]:
            variable, what = VARIABLES[name]
            raise ValueError(f"no {what}: give {name}= or set {variable}")
    return settings


def compression(text):
    """The library's (type, level) for None, "none", "lz4", "zstd" or "zstd:LEVEL"."""
    if text is None or text == "none":
        return lib.COMPRESS_NONE, 0
    if text == "lz4":
        return lib.COMPRESS_LZ4, 0
    if text == "zstd":
        return lib.COMPRESS_ZSTD, 3
    if isinstance(text, str) and text.startswith("zstd:"):
        try:
            level = int(text[5:], 10)
        except ValueError:
            level = None
        if level is not None and -131072 <= level <= 22:
            return lib.COMPRESS_ZSTD, level
    raise ValueError(f"unknown compression {text!r}: give None, 'none', 'lz4', 'zstd' or 'zstd:LEVEL'")
