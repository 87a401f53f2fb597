"""The exceptions of this package: every failure of the library becomes one, carrying the
status the library returned and its last-error text.

A result has the errno the mount gives programs for it (404 ENOENT, 401 and 403 EACCES,
22 EINVAL, 12 ENOMEM, any other EIO), and the exception Python's OSError has for that
errno: FileNotFoundError for ENOENT, PermissionError for EACCES, else OSError. Each is
also a vrel.Error with .status (the library's result: an HTTP status, a negative
transport code, 22, 12 ...; None when the call gives no status and its text names none)
and .key.
"""
import errno
import re


class Error(OSError):
    """A failure reported by libvrel."""

    status = None
    key = None


class NotFoundError(Error, FileNotFoundError):
    pass


class RefusedError(Error, PermissionError):
    pass


# The errno of each result, as the mount's table has them (tools/mount/errors.cpp, held to
# this one by tests/test_mirrors.py); any other result is EIO.
_ERRNO = {404: errno.ENOENT, 401: errno.EACCES, 403: errno.EACCES, 22: errno.EINVAL, 12: errno.ENOMEM}
_KIND = {errno.ENOENT: NotFoundError, errno.EACCES: RefusedError}
# The form the library records a failed request in: "Error code %d : %s".
_STATUS_IN_TEXT = re.compile(r"Error code (-?\d+) : ")


def status_in(text):
    """The status of the documented "Error code N : ..." form, for the calls that return
    no status (listings, sizes, opening a file system); None when the text has none."""
    match = _STATUS_IN_TEXT.match(text)
    return int(match.group(1)) if match else None


def failure(status, text, key=None, shown=None):
    """The exception for a failed call: status as the library returned it (or None); its
    file name is shown (the key as the caller sees it: with its bucket in vrel:// paths),
    else the key."""
    code = _ERRNO.get(status, errno.EIO)
    if not text:
        text = "no object has this key" if status == 404 else f"failed with status {status}"
    exception = _KIND.get(code, Error)(code, text, shown if shown is not None else key)
    exception.status = status
    exception.key = key
    return exception
