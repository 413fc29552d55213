#!/usr/bin/python3
"""A stand-in for an Elasticsearch node's URI search, for the player's tests.

It answers GET <base>/_search?q=...&sort=...&size=...&from=... the way
Elasticsearch does: hits sorted on a field, paged by "size" and "from",
the documents under "_source", 400 replies for bad parameters, 401 with a
Basic challenge when credentials are required and missing or wrong, 404 for
an unknown index.  Every request is appended to a request log so that a test
can check what the client sent.

Start it as a program:

    /usr/bin/python3 es_standin.py --docs DOCS --port-file PORT_FILE
        [--request-log LOG] [--auth USER:PASSWORD] [--faults FAULTS]
        [--index NAME]

    DOCS        a file of JSON documents, one per line, or a directory of
                *.json files holding such lines.  It is read again for every
                request, so a test can append documents while the client
                runs; a line that does not parse (say, half written) is
                skipped.
    PORT_FILE   the stand-in listens on a free port of 127.0.0.1 and writes
                its number here (atomically, by rename) once it accepts
                connections.  The search URL is then
                http://127.0.0.1:PORT/NAME/_search (NAME defaults to "vesk").
    LOG         each request as one JSON line: "method", "path", "query"
                (the raw query text, still percent-encoded), "params" (the
                decoded parameters), "user" (the Basic user name or null)
                and "status" (the status answered).
    USER:PASS   require HTTP Basic authentication with these credentials.
    FAULTS      a file of JSON lines, each one consumed by one request, in
                order, before it is answered: {"status": 503} answers an
                Elasticsearch error document with that status; {"body":
                "text"} answers 200 with that raw body (a malformed reply);
                {"empty": true} answers 200 with an empty body; {"close":
                true} drops the connection without an answer.  A missing or
                empty file means no faults.

Or from Python, as a context manager:

    sys.path.insert(0, os.path.join(os.environ["VESK_SOURCE_DIR"], "tests/play/reading"))
    from es_standin import StandIn
    with StandIn(workdir, auth="user:secret") as es:
        es.add_docs([{...}, {...}])      # appends to workdir/docs.jsonl
        url = es.url                     # http://127.0.0.1:PORT/vesk/_search
        ...
        es.requests()                    # the request log as a list of dicts
        es.add_fault({"status": 500})

Query strings: a small part of the query string syntax is understood:
"*" and "*:*" (everything), FIELD:VALUE, FIELD:"quoted value", FIELD:*
(the field exists), joined by AND, OR (the default between terms, as in
Elasticsearch) or NOT.  Values are compared as text, or as numbers when the
document's value is a number.  Anything else is refused with 400.
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Parameters of the search API that the stand-in accepts; others give 400
# as Elasticsearch answers an unrecognized parameter.
KNOWN_PARAMS = {"q", "sort", "size", "from", "pretty", "df", "default_operator",
                "track_total_hits", "filter_path", "timeout", "error_trace", "human"}
MAX_RESULT_WINDOW = 10000


class QueryError(Exception):
    pass


def tokenize(q):
    """Split a query string into terms and operators, keeping quoted values."""
    tokens, cur, quoted = [], "", False
    for ch in q:
        if ch == '"':
            quoted = not quoted
            cur += ch
        elif ch.isspace() and not quoted:
            if cur:
                tokens.append(cur)
            cur = ""
        else:
            cur += ch
    if quoted:
        raise QueryError("Cannot parse '%s': Lexical error: unterminated quote" % q)
    if cur:
        tokens.append(cur)
    return tokens


def term_matcher(term):
    if term in ("*", "*:*"):
        return lambda doc: True
    field, sep, value = term.partition(":")
    if not sep or not field or not value:
        raise QueryError("Cannot parse '%s': unsupported term" % term)
    if value == "*":
        return lambda doc: field in doc
    if len(value) >= 2 and value[0] == value[-1] == '"':
        value = value[1:-1]

    def match(doc):
        if field not in doc:
            return False
        have = doc[field]
        if isinstance(have, bool):
            return str(have).lower() == value
        if isinstance(have, (int, float)):
            try:
                return float(value) == have
            except ValueError:
                return False
        return isinstance(have, str) and have == value
    return match


def compile_query(q):
    """Return a predicate over documents for the query string q."""
    tokens = tokenize(q)
    if not tokens:
        return lambda doc: True
    clauses = []  # (operator, negate, matcher)
    op, negate = None, False
    for tok in tokens:
        if tok in ("AND", "OR"):
            if op is not None or not clauses:
                raise QueryError("Cannot parse '%s': misplaced %s" % (q, tok))
            op = tok
            continue
        if tok == "NOT":
            negate = not negate
            continue
        clauses.append((op or "OR", negate, term_matcher(tok)))
        op, negate = None, False
    if op is not None or negate:
        raise QueryError("Cannot parse '%s': dangling operator" % q)

    def pred(doc):
        result = None
        for cop, neg, m in clauses:
            v = m(doc) != neg
            if result is None:
                result = v
            elif cop == "AND":
                result = result and v
            else:
                result = result or v
        return bool(result)
    return pred


def read_docs(path):
    """All documents under path, in file order; unparsable lines skipped."""
    files = []
    if os.path.isdir(path):
        files = sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(".json"))
    elif os.path.exists(path):
        files = [path]
    docs = []
    for name in files:
        try:
            with open(name, "rb") as f:
                data = f.read()
        except OSError:
            continue
        for line in data.split(b"\n"):
            if not line.strip():
                continue
            try:
                doc = json.loads(line)
            except ValueError:
                continue
            if isinstance(doc, dict):
                docs.append(doc)
    return docs


def error_doc(status, etype, reason):
    cause = {"type": etype, "reason": reason}
    return {"error": {"root_cause": [cause], **cause}, "status": status}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "es-standin"

    def log_message(self, fmt, *args):  # quiet: the request log says it all
        pass

    def send_json(self, status, doc, headers=()):
        body = json.dumps(doc, separators=(",", ":")).encode()
        self.send_body(status, body, headers)

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("content-type", "application/json; charset=UTF-8")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def take_fault(self):
        path = self.server.opts.faults
        if not path:
            return None
        with self.server.lock:
            try:
                with open(path) as f:
                    lines = [l for l in f.read().split("\n") if l.strip()]
            except OSError:
                return None
            if not lines:
                return None
            with open(path + ".tmp", "w") as f:
                f.write("".join(l + "\n" for l in lines[1:]))
            os.replace(path + ".tmp", path)
        return json.loads(lines[0])

    def log_request_line(self, url, params, user, status):
        path = self.server.opts.request_log
        if not path:
            return
        entry = {"method": self.command, "path": url.path, "query": url.query,
                 "params": params, "user": user, "status": status}
        with self.server.lock, open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def check_auth(self):
        """(ok, user name sent or None)."""
        header = self.headers.get("Authorization")
        user = None
        sent = None
        if header and header.startswith("Basic "):
            try:
                sent = base64.b64decode(header[6:], validate=True).decode()
                user = sent.split(":", 1)[0]
            except ValueError:
                sent = None
        want = self.server.opts.auth
        return (want is None or sent == want), user

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        try:
            pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True,
                                           strict_parsing=False)
        except ValueError:
            pairs = []
        params = dict(pairs)
        ok, user = self.check_auth()
        status = self.answer(url, params, ok)
        self.log_request_line(url, params, user, status)

    def answer(self, url, params, auth_ok):
        """Send the reply; return the status sent (0: connection dropped)."""
        opts = self.server.opts
        if not auth_ok:
            challenge = 'Basic realm="security" charset="UTF-8"'
            reason = ("unable to authenticate user for REST request [%s]" % self.path
                      if self.headers.get("Authorization")
                      else "missing authentication credentials for REST request [%s]" % self.path)
            doc = error_doc(401, "security_exception", reason)
            doc["error"]["header"] = {"WWW-Authenticate": challenge}
            self.send_json(401, doc, [("WWW-Authenticate", challenge)])
            return 401
        fault = self.take_fault()
        if fault is not None:
            if fault.get("close"):
                self.close_connection = True
                self.connection.shutdown(2)
                return 0
            if fault.get("empty"):
                self.send_body(fault.get("status", 200), b"")
                return fault.get("status", 200)
            if "body" in fault:
                status = fault.get("status", 200)
                self.send_body(status, fault["body"].encode())
                return status
            status = fault["status"]
            self.send_json(status, error_doc(status, "standin_fault_exception",
                                             "fault injected by the test"))
            return status
        parts = [p for p in url.path.split("/") if p]
        if not parts or parts[-1] != "_search" or len(parts) > 2:
            self.send_json(400, error_doc(400, "illegal_argument_exception",
                                          "no handler found for uri [%s] and method [GET]"
                                          % url.path))
            return 400
        if len(parts) == 2 and parts[0] != opts.index:
            doc = error_doc(404, "index_not_found_exception", "no such index [%s]" % parts[0])
            self.send_json(404, doc)
            return 404
        for name in params:
            if name not in KNOWN_PARAMS:
                self.send_json(400, error_doc(400, "illegal_argument_exception",
                                              "request [%s] contains unrecognized parameter: [%s]"
                                              % (url.path, name)))
                return 400
        try:
            size = self.int_param(params, "size", 10)
            start = self.int_param(params, "from", 0)
            if start < 0:
                raise QueryError("[from] parameter cannot be negative")
            if size < 0:
                raise QueryError("[size] parameter cannot be negative, found [%d]" % size)
            if start + size > MAX_RESULT_WINDOW:
                raise QueryError("Result window is too large, from + size must be less than "
                                 "or equal to: [%d] but was [%d]." % (MAX_RESULT_WINDOW,
                                                                       start + size))
            pred = compile_query(params.get("q", "*"))
            sort_field, descending = self.sort_param(params.get("sort"))
        except QueryError as e:
            self.send_json(400, error_doc(400, "search_phase_execution_exception", str(e)))
            return 400
        docs = [d for d in read_docs(opts.docs) if pred(d)]
        if sort_field is not None:
            if any(sort_field in d and not isinstance(d[sort_field], (int, float))
                   for d in docs):
                self.send_json(400, error_doc(400, "illegal_argument_exception",
                                              "Text fields are not optimised for sorting"))
                return 400
            docs.sort(key=lambda d: (sort_field not in d, d.get(sort_field, 0)),
                      reverse=descending)
        page = docs[start:start + size]
        hits = []
        for n, d in enumerate(page):
            hit = {"_index": opts.index, "_id": "doc-%d" % (start + n), "_score": None,
                   "_source": d}
            if sort_field is not None:
                hit["sort"] = [d.get(sort_field)]
            hits.append(hit)
        self.send_json(200, {
            "took": 1, "timed_out": False,
            "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
            "hits": {"total": {"value": len(docs), "relation": "eq"},
                     "max_score": None, "hits": hits}})
        return 200

    @staticmethod
    def int_param(params, name, default):
        if name not in params:
            return default
        try:
            return int(params[name])
        except ValueError:
            raise QueryError("Failed to parse int parameter [%s] with value [%s]"
                             % (name, params[name]))

    @staticmethod
    def sort_param(sort):
        if sort is None:
            return None, False
        field, _, order = sort.partition(":")
        if order not in ("", "asc", "desc"):
            raise QueryError("Unknown sort order [%s]" % order)
        return field, order == "desc"


def serve(opts):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.opts = opts
    server.lock = threading.Lock()
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, opts.port_file)
    server.serve_forever()


def main(argv):
    p = argparse.ArgumentParser(description="Elasticsearch URI search stand-in")
    p.add_argument("--docs", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--request-log")
    p.add_argument("--auth")
    p.add_argument("--faults")
    p.add_argument("--index", default="vesk")
    serve(p.parse_args(argv))


class StandIn:
    """Runs the stand-in as a child process inside a test's directory."""

    def __init__(self, workdir, auth=None, index="vesk", timeout=10.0):
        self.workdir = workdir
        self.docs = os.path.join(workdir, "docs.jsonl")
        self.log = os.path.join(workdir, "requests.jsonl")
        self.faults = os.path.join(workdir, "faults.jsonl")
        self.port_file = os.path.join(workdir, "port")
        self.auth, self.index, self.timeout = auth, index, timeout
        self.proc = None
        self.port = None

    def __enter__(self):
        open(self.docs, "a").close()
        args = [sys.executable if sys.executable else "/usr/bin/python3",
                os.path.abspath(__file__), "--docs", self.docs, "--port-file", self.port_file,
                "--request-log", self.log, "--faults", self.faults, "--index", self.index]
        if self.auth:
            args += ["--auth", self.auth]
        self.proc = subprocess.Popen(args)
        deadline = time.monotonic() + self.timeout
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise RuntimeError("the Elasticsearch stand-in did not start")
            time.sleep(0.01)
        with open(self.port_file) as f:
            self.port = int(f.read())
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=self.timeout)
            self.proc = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/%s/_search" % (self.port, self.index)

    def add_docs(self, docs):
        with open(self.docs, "a") as f:
            for d in docs:
                f.write(json.dumps(d, separators=(",", ":")) + "\n")

    def add_fault(self, fault):
        with open(self.faults, "a") as f:
            f.write(json.dumps(fault) + "\n")

    def requests(self):
        try:
            with open(self.log) as f:
                return [json.loads(l) for l in f if l.strip()]
        except OSError:
            return []


if __name__ == "__main__":
    main(sys.argv[1:])
