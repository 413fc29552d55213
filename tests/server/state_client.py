"""A replica of the infrastructure-as-code `http` state backend's client, as it behaves on the wire.

What the real client does, and this class with it:
- GET the state address: 200 is the state (an empty body is no state), 404 and 204 are no state;
  a Content-MD5 header in the reply must match the body.
- POST the state with "Content-Type: application/json" and a Content-MD5 of the body; while it
  holds a lock the address gets "?ID=<lock id>". 200, 201 and 204 are success.
- LOCK with a JSON lock document {ID, Operation, Info, Who, Version, Created, Path}; 200 is
  success. On 409 (or 423) it parses the reply body as a lock document to show who holds the lock;
  a body that does not parse gives an error without a holder.
- UNLOCK with the document it locked with; a force-unlock from a run that did not take the lock
  sends UNLOCK with an empty body.
- Every request is retried on a connection failure, 429 and any 5xx except 501, up to retry_max
  more times with exponential waits between retry_wait_min and retry_wait_max.
- Under a lock timeout, the state locker retries LOCK while the refusal names a holder (a lock
  document with an ID), with growing waits, until the time is up; any other failure, including a
  409 whose body names no holder, ends the attempt at once.
"""
import base64
import datetime
import hashlib
import http.client
import json
import time
import urllib.parse
import uuid

LOCK_FIELDS = ("ID", "Operation", "Info", "Who", "Version", "Created", "Path")


class ClientError(Exception):
    """A failed call that is not a held lock: status is the last HTTP status (None: no reply)."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class LockError(Exception):
    """LOCK refused: info is the holder's lock document (a dict), or None when the reply did
    not say who holds it."""

    def __init__(self, info, message):
        super().__init__(message)
        self.info = info

    def holder(self):
        return self.info.get("ID") if self.info else None


def lock_info(operation="OperationTypeApply", who="ops@host", path=""):
    """A fresh lock document as the client makes one before a run."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return {"ID": str(uuid.uuid4()), "Operation": operation, "Info": "", "Who": who,
            "Version": "1.6.0", "Created": now.strftime("%Y-%m-%dT%H:%M:%S.%fZ"), "Path": path}


def content_md5(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


class StateClient:
    """One client of the state at address (http://host:port/id)."""

    def __init__(self, address, username=None, password=None, retry_max=2,
                 retry_wait_min=0.02, retry_wait_max=0.2, timeout=10.0):
        self.address = address
        self.auth = None
        if username is not None:
            pair = f"{username}:{password or ''}".encode()
            self.auth = "Basic " + base64.b64encode(pair).decode()
        self.retry_max = retry_max
        self.retry_wait_min = retry_wait_min
        self.retry_wait_max = retry_wait_max
        self.timeout = timeout
        self.lock_id = None       # the ID of the lock this client holds
        self.lock_body = None     # the document it was taken with, sent again by UNLOCK
        self.calls = []           # (method, status or None) of every attempt, retries included

    # ------------------------------------------------------------ wire

    def _once(self, method, target, body, headers, framing):
        url = urllib.parse.urlsplit(self.address)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=self.timeout)
        try:
            conn.putrequest(method, target, skip_accept_encoding=True)
            for name, value in headers.items():
                conn.putheader(name, value)
            if framing == "chunked":
                conn.putheader("Transfer-Encoding", "chunked")
            elif framing == "length":
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            if framing == "chunked":
                if body:
                    conn.send(b"%x\r\n%s\r\n" % (len(body), body))
                conn.send(b"0\r\n\r\n")
            elif body:
                conn.send(body)
            res = conn.getresponse()
            data = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, data
        finally:
            conn.close()

    def _request(self, method, body=b"", query="", headers=None, framing="length"):
        """Sends one request with the client's retries; (status, headers, body) of the last."""
        url = urllib.parse.urlsplit(self.address)
        target = (url.path or "/") + (("?" + query) if query else "")
        all_headers = dict(headers or {})
        if self.auth:
            all_headers["Authorization"] = self.auth
        attempt = 0
        while True:
            try:
                status, res_headers, data = self._once(method, target, body, all_headers, framing)
            except (OSError, http.client.HTTPException) as e:
                self.calls.append((method, None))
                if attempt >= self.retry_max:
                    raise ClientError(f"{method} {self.address}: giving up after "
                                      f"{attempt + 1} attempts: {e}") from e
            else:
                self.calls.append((method, status))
                retry = status == 429 or (status >= 500 and status != 501)
                if not retry or attempt >= self.retry_max:
                    return status, res_headers, data
            time.sleep(min(self.retry_wait_max, self.retry_wait_min * (2 ** attempt)))
            attempt += 1

    # ------------------------------------------------------------ state

    def get(self):
        """The state's bytes, or None when there is none."""
        status, headers, data = self._request("GET")
        if status in (404, 204):
            return None
        if status != 200:
            raise ClientError(f"Unexpected HTTP response code {status}", status)
        if "content-md5" in headers and headers["content-md5"] != content_md5(data):
            raise ClientError("Failed to verify checksum of the state", status)
        return data or None

    def put(self, data):
        query = "ID=" + urllib.parse.quote(self.lock_id, safe="") if self.lock_id else ""
        status, _, _ = self._request("POST", data, query,
                                     {"Content-Type": "application/json",
                                      "Content-MD5": content_md5(data)})
        if status not in (200, 201, 204):
            raise ClientError(f"HTTP error: {status}", status)

    def delete(self):
        status, _, _ = self._request("DELETE")
        if status != 200:
            raise ClientError(f"HTTP error: {status}", status)

    # ------------------------------------------------------------ locks

    def lock(self, info):
        """Takes the lock with the document info (a dict); returns its ID."""
        body = json.dumps(info).encode()
        status, _, data = self._request("LOCK", body)
        if status == 200:
            self.lock_id, self.lock_body = info["ID"], body
            return info["ID"]
        if status in (409, 423):
            try:
                held = json.loads(data)
                if not isinstance(held, dict):
                    raise ValueError("not an object")
            except ValueError:
                raise LockError(None, "HTTP remote state already locked, failed to unmarshal "
                                      "body") from None
            lines = [f"  {name}: {held.get(name, '')}" for name in LOCK_FIELDS]
            raise LockError(held, "HTTP remote state already locked:\nLock Info:\n" +
                            "\n".join(lines))
        raise ClientError(f"Unexpected HTTP response code {status}", status)

    def lock_with_timeout(self, info, timeout, first_wait=0.02, max_wait=0.5):
        """The state locker under a lock timeout: retries while a holder is named."""
        deadline = time.monotonic() + timeout
        wait = first_wait
        while True:
            try:
                return self.lock(info)
            except LockError as e:
                if not e.holder() or time.monotonic() + wait > deadline:
                    raise
            time.sleep(wait)
            wait = min(max_wait, wait * 2)

    def unlock(self):
        """Releases the lock this client took."""
        status, _, _ = self._request("UNLOCK", self.lock_body or b"")
        if status != 200:
            raise ClientError(f"Unexpected HTTP response code {status}", status)
        self.lock_id = self.lock_body = None

    def force_unlock(self, framing="chunked"):
        """A force-unlock from a run that does not hold the lock: UNLOCK with an empty body,
        framed as chunked with zero length, "length" (Content-Length: 0) or "none"."""
        status, _, _ = self._request("UNLOCK", b"", framing=framing)
        if status != 200:
            raise ClientError(f"Unexpected HTTP response code {status}", status)
