"""vrel-oss-server for the Python tests, started as the C harness starts it
(tests/support/server/server_harness.cpp): free loopback ports, a key file, the
"listening ..." line from its port file, faults through its control port."""
import base64
import email.utils
import hashlib
import hmac
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
KEY_ID = "python-tests"


def program(variable, relative, name):
    """A program of the build: the variable's value, else beside VREL_LIBRARY's build
    tree, else on PATH; an error when none is there."""
    if os.environ.get(variable):
        return os.environ[variable]
    library = os.environ.get("VREL_LIBRARY")
    if library and (pathlib.Path(library).parent / relative).is_file():
        return str(pathlib.Path(library).parent / relative)
    found = shutil.which(name)
    if not found:
        raise RuntimeError(f"cannot find {name}: set {variable} or VREL_LIBRARY to a build tree's library")
    return found


class LocalServer:
    def __init__(self, buckets=("pytest", "other", "demo")):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="vrel-python-server-"))
        self.secret = base64.b64encode(os.urandom(24)).decode()
        self.buckets = buckets
        keys = self.work / "keys"
        keys.write_text(f"{KEY_ID}:{self.secret}\n")
        keys.chmod(0o600)
        executable = program("VREL_OSS_SERVER", "tools/oss-server/vrel-oss-server", "vrel-oss-server")
        arguments = [executable, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0",
                     "--key-file", str(keys), "--port-file", str(self.work / "port")]
        for bucket in buckets:
            arguments += ["--bucket", bucket]
        self.token = None
        help_text = subprocess.run([executable, "--help"], capture_output=True, text=True).stdout
        if "--control-token-file" in help_text:
            self.token = base64.b64encode(os.urandom(24)).decode()
            (self.work / "control-token").write_text(self.token + "\n")
            (self.work / "control-token").chmod(0o600)
            arguments += ["--control-token-file", str(self.work / "control-token")]
        self._stderr = open(self.work / "stderr", "wb")
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self._stderr)
        deadline = time.monotonic() + 20
        line = ""
        while not line.endswith("\n"):
            if self.process.poll() is not None:
                raise RuntimeError(f"vrel-oss-server exited at start: {(self.work / 'stderr').read_text()}")
            if time.monotonic() > deadline:
                self.process.kill()
                raise RuntimeError("vrel-oss-server did not come up in 20 s")
            time.sleep(0.005)
            line = (self.work / "port").read_text() if (self.work / "port").exists() else ""
        words = line.split()
        if len(words) != 4 or words[0] != "listening" or words[2] != "control":
            raise RuntimeError(f"unexpected first line from vrel-oss-server: {line!r}")
        self.address, self.control = words[1], words[3]
        self.endpoint = "http://" + self.address
        # Loopback only: no proxy from the environment.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def settings(self, bucket="pytest"):
        return dict(endpoint=self.endpoint, access_key_id=KEY_ID, access_key_secret=self.secret, bucket=bucket)

    def environment(self, bucket="pytest"):
        return dict(OSS_ENDPOINT=self.endpoint, OSS_ACCESS_KEY_ID=KEY_ID, OSS_ACCESS_KEY_SECRET=self.secret,
                    OSS_BUCKET=bucket)

    def _control(self, method, path, **query):
        url = f"http://{self.control}{path}"
        if query:
            url += "?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
        request = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        with self._opener.open(request, timeout=30) as answer:
            return answer.read().decode()

    def put_raw(self, key, body, bucket="pytest"):
        """Stores body under key as it is, signed as any client signs a PUT: for objects
        the library would never write (a damaged or lying container, say)."""
        date = email.utils.formatdate(usegmt=True)
        signed = f"PUT\n\napplication/octet-stream\n{date}\n/{bucket}/{key}"
        signature = base64.b64encode(hmac.new(self.secret.encode(), signed.encode(), hashlib.sha1).digest()).decode()
        request = urllib.request.Request(f"{self.endpoint}/{bucket}/{urllib.parse.quote(key)}", data=body,
                                         method="PUT", headers={"Date": date, "Content-Type": "application/octet-stream",
                                                                "Authorization": f"OSS {KEY_ID}:{signature}"})
        with self._opener.open(request, timeout=30) as answer:
            answer.read()

    def fault(self, action, **match):
        """Scripts a fault for the next matching requests (see the server's README)."""
        self._control("POST", "/faults", action=action, **match)

    def clear(self):
        self._control("DELETE", "/faults")
        self._control("DELETE", "/journal")

    def journal(self):
        """The requests received: one dict per request (method, path, query, status, fault)."""
        entries, entry = [], {}
        for line in self._control("GET", "/journal").splitlines():
            field, _, value = line.partition(" ")
            if field == "request":
                entry = {"headers": []}
            elif field == "header":
                entry["headers"].append(value)
            elif field == "end":
                entries.append(entry)
            else:
                entry[field] = value
        return entries

    def stop(self):
        """Stops the server; an error when it did not stop cleanly."""
        self.process.terminate()
        try:
            status = self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._stderr.close()
        stderr = (self.work / "stderr").read_text()
        shutil.rmtree(self.work, ignore_errors=True)
        if status != 0:
            raise RuntimeError(f"vrel-oss-server did not stop cleanly (status {status}): {stderr}")
