#!/usr/bin/python3
"""A stand-in for one Elasticsearch node, for the player's and the road's tests.

It speaks, on the wire, the parts of the Elasticsearch REST API that the
recordings' road uses, as Elasticsearch 7 and 8 answer them:

- PUT /NAME with settings and mappings (index creation), GET /NAME,
  HEAD /NAME, DELETE /NAME, GET /NAME/_mapping, POST /NAME/_refresh and
  /_refresh, GET / (the node's version) and GET /_cat/health;
- POST /_bulk and /NAME/_bulk: newline-delimited "index" and "create"
  actions, each followed by its document, as a log shipper sends them; the
  reply has "errors" and one item per action with its own "status" (and
  "error"); documents are checked against the mapping (with dynamic mapping
  of new fields), and a "_type" is refused the way the version does it:
  Elasticsearch 8 refuses the whole request, 7 refuses each document whose
  type is not the index's own;
- a refresh delay: indexed documents become searchable at the next refresh
  (every --refresh-interval seconds, 1 by default as in Elasticsearch), or
  at once with ?refresh=true;
- URI search (GET or POST /NAME/_search with q, sort, size, from, df,
  default_operator) and request-body search (a JSON body with query, sort,
  size, from, search_after, track_total_hits); hits carry "_source" as the
  very bytes that were indexed, and "sort"; from + size beyond the index's
  max_result_window (10000 unless set) is refused with 400 and the error
  document Elasticsearch sends;
- HTTP Basic authentication (401 with the challenge), TLS (--tls-cert,
  --tls-key), and a hang mode that accepts connections and never answers.

Every request is appended to a request log, so that a test can check what
the client sent.

Start it as a program:

    /usr/bin/python3 es_standin.py --port-file PORT_FILE [--docs DOCS]
        [--request-log LOG] [--auth USER:PASSWORD] [--faults FAULTS]
        [--index NAME] [--no-index] [--version 7|8]
        [--refresh-interval SECONDS] [--tls-cert PEM --tls-key PEM] [--hang]

    PORT_FILE   the stand-in listens on a free port of 127.0.0.1 and writes
                its number here (atomically, by rename) once it accepts
                connections.  The search URL is then
                http(s)://127.0.0.1:PORT/NAME/_search (NAME: "vesk").
    NAME        the index that exists from the start, created with the
                mapping documented in vesk-play(1) (DOCUMENTED_MAPPING);
                with --no-index no index exists until one is created.
    DOCS        documents of index NAME outside the bulk API: a file of JSON
                documents, one per line, or a directory of *.json files
                holding such lines.  They are searchable at once, and read
                again when the file changes, so a test can append documents
                while the client runs; a line that does not parse (say, half
                written) is skipped.
    LOG         each request as one JSON line: "time" (its arrival on the
                monotonic clock), "method", "path", "query"
                (the raw query text, still percent-encoded), "params" (the
                decoded parameters), "user" (the Basic user name or null),
                "status" (the status answered, 0 for none), "content_type",
                "body" (the parsed body of a search or an index
                creation), "actions" (the action lines of a bulk request) and
                "hits" (the number of hits a search answered).
    USER:PASS   require HTTP Basic authentication with these credentials.
    FAULTS      a file of JSON lines, each one consumed by one request, in
                order, before it is answered: {"status": 503} answers an
                Elasticsearch error document with that status; {"body":
                "text"} answers 200 with that raw body (a malformed reply);
                {"empty": true} answers 200 with an empty body; {"close":
                true} drops the connection without an answer; {"hang": true}
                never answers that request.  A missing or empty file means
                no faults.

Or from Python, as a context manager:

    sys.path.insert(0, os.path.join(os.environ["VESK_SOURCE_DIR"], "tests/play/reading"))
    from es_standin import StandIn
    with StandIn(workdir, auth="user:secret") as es:
        es.add_docs([{...}, {...}])      # appends to workdir/docs.jsonl
        url = es.url                     # http://127.0.0.1:PORT/vesk/_search
        es.bulk([{...}], refresh=True)   # through the bulk API
        es.requests()                    # the request log as a list of dicts
        es.add_fault({"status": 500})

make_cert(workdir) makes a self-signed certificate for 127.0.0.1 with
openssl and returns (certificate, key) for StandIn(tls=...).

Query strings: "*" and "*:*" (everything), FIELD:VALUE, FIELD:"quoted
value", FIELD:* (the field exists), joined by AND, OR (the default between
terms, as in Elasticsearch) or NOT.  A value is matched as the field's
mapping says: keywords exactly, numbers by value, text through a simple
standard analyzer (lower case, split at every character that is not a letter
or digit, any term matching), a field that is not indexed refused with 400.
Body queries: match_all, match_none, query_string, term, terms, match,
range, exists and bool (must, filter, should, must_not).
"""

import argparse
import base64
import functools
import itertools
import json
import math
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import wait_for  # noqa: E402

MAX_RESULT_WINDOW = 10000
TRACK_TOTAL_HITS = 10000

# The index mapping that vesk-play(1) tells administrators to create.
DOCUMENTED_MAPPING = {
    "properties": {
        "ver": {"type": "keyword"},
        "host": {"type": "keyword"},
        "rec": {"type": "keyword"},
        "user": {"type": "keyword"},
        "term": {"type": "keyword"},
        "session": {"type": "long"},
        "id": {"type": "long"},
        "pos": {"type": "long"},
        "time": {"type": "double"},
        "timing": {"type": "text", "index": False},
        "in_txt": {"type": "text", "index": False},
        "in_bin": {"type": "short", "index": False, "doc_values": False},
        "out_txt": {"type": "text", "index": False},
        "out_bin": {"type": "short", "index": False, "doc_values": False},
    }
}

# Parameters of the search API that are accepted; others give 400 as
# Elasticsearch answers an unrecognized parameter.
SEARCH_PARAMS = {"q", "sort", "size", "from", "pretty", "df", "default_operator",
                 "track_total_hits", "filter_path", "timeout", "error_trace", "human",
                 "rest_total_hits_as_int", "typed_keys", "ignore_unavailable",
                 "allow_no_indices", "expand_wildcards", "search_type", "request_cache"}
BULK_PARAMS = {"refresh", "pipeline", "routing", "timeout", "wait_for_active_shards",
               "pretty", "filter_path", "error_trace", "human", "_source", "require_alias"}
BODY_KEYS = {"query", "sort", "size", "from", "search_after", "track_total_hits",
             "_source", "timeout", "track_scores", "version", "seq_no_primary_term"}
FIELD_TYPES = {"keyword", "text", "long", "integer", "short", "byte", "double", "float",
               "boolean", "object", "date", "ip"}
INTEGER_RANGES = {"long": (-2 ** 63, 2 ** 63 - 1), "integer": (-2 ** 31, 2 ** 31 - 1),
                  "short": (-2 ** 15, 2 ** 15 - 1), "byte": (-2 ** 7, 2 ** 7 - 1)}
JAVA_NAMES = {"long": "long", "integer": "int", "short": "short", "byte": "byte"}


class EsError(Exception):
    """An Elasticsearch error reply: status, error type, reason."""

    def __init__(self, status, etype, reason, outer=None, **extra):
        super().__init__(reason)
        self.status, self.etype, self.reason = status, etype, reason
        self.outer, self.extra = outer, extra

    def doc(self):
        cause = {"type": self.etype, "reason": self.reason, **self.extra}
        if self.outer is None:
            return {"error": {"root_cause": [cause], **cause}, "status": self.status}
        # A failure inside the search phase: wrapped the way the
        # coordinating node reports shard failures.
        return {"error": {"root_cause": [cause], "type": self.outer,
                          "reason": "all shards failed", "phase": "query", "grouped": True,
                          "failed_shards": [{"shard": 0, "index": self.extra.get("index"),
                                             "node": "standin-node", "reason": cause}],
                          "caused_by": dict(cause, caused_by=cause)},
                "status": self.status}


def bad_request(reason, etype="illegal_argument_exception"):
    return EsError(400, etype, reason)


def parsing_error(reason):
    return EsError(400, "parsing_exception", reason, line=1, col=1)


def search_error(index, reason, etype="query_shard_exception"):
    err = EsError(400, etype, reason, outer="search_phase_execution_exception")
    err.extra["index"] = index
    return err


# ----------------------------------------------------------------------------
# Values and mappings

def analyze(text):
    """Terms of a text, as the standard analyzer roughly makes them."""
    return [t for t in re.split(r"[^\w]+|_", str(text).lower()) if t]


def field_mapping(index, name):
    """(mapping of the field, sub-field type) or (None, None) when unmapped."""
    props = index.mapping["properties"]
    if name in props:
        return props[name], None
    base, _, sub = name.rpartition(".")
    if base in props and sub in props[base].get("fields", {}):
        return props[base], props[base]["fields"][sub]["type"]
    return None, None


def as_number(value, ftype):
    """A document or query value coerced to the numeric type; ValueError if not."""
    if isinstance(value, bool):
        raise ValueError
    if isinstance(value, str):
        value = float(value) if re.fullmatch(r"\s*-?\d+(\.\d*)?([eE][-+]?\d+)?\s*", value) \
            else float("nan")
        if math.isnan(value):
            raise ValueError
    if not isinstance(value, (int, float)) or (isinstance(value, float) and
                                               not math.isfinite(value)):
        raise ValueError
    if ftype in INTEGER_RANGES:
        low, high = INTEGER_RANGES[ftype]
        value = int(value)
        if not low <= value <= high:
            raise OverflowError
    return value


def check_value(name, mapping, value, doc_id):
    """Raise EsError when the value cannot go into a field of this mapping."""
    ftype = mapping["type"]
    values = value if isinstance(value, list) else [value]
    for v in values:
        if v is None:
            continue
        try:
            if ftype in INTEGER_RANGES or ftype in ("double", "float"):
                as_number(v, ftype)
            elif ftype in ("keyword", "text", "date", "ip"):
                if isinstance(v, (dict, list)):
                    raise ValueError
            elif ftype == "boolean":
                if not (isinstance(v, bool) or v in ("true", "false", "")):
                    raise ValueError
            elif ftype == "object" and not isinstance(v, dict):
                raise ValueError
        except OverflowError:
            raise EsError(400, "mapper_parsing_exception",
                          "failed to parse field [%s] of type [%s] in document with id '%s'. "
                          "Preview of field's value: '%s'" % (name, ftype, doc_id, v),
                          caused_by={"type": "input_coercion_exception",
                                     "reason": "Numeric value (%s) out of range of Java %s"
                                     % (v, JAVA_NAMES[ftype])})
        except ValueError:
            preview = json.dumps(v) if isinstance(v, (dict, list)) else v
            raise EsError(400, "mapper_parsing_exception",
                          "failed to parse field [%s] of type [%s] in document with id '%s'. "
                          "Preview of field's value: '%s'" % (name, ftype, doc_id, preview))


def dynamic_mapping(value):
    """The mapping dynamic mapping gives a new field's first value."""
    if isinstance(value, list):
        value = next((v for v in value if v is not None), None)
    if isinstance(value, bool):
        return {"type": "boolean"}
    if isinstance(value, int):
        return {"type": "long"}
    if isinstance(value, float):
        return {"type": "float"}
    if isinstance(value, dict):
        return {"type": "object"}
    if value is None:
        return None
    return {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 256}}}


def parse_mapping(mappings, version):
    """The validated mapping of an index creation body."""
    if mappings is None:
        return {"properties": {}}
    if not isinstance(mappings, dict):
        raise EsError(400, "mapper_parsing_exception", "Failed to parse mapping: "
                      "Expected map for property [mappings]")
    unsupported = [k for k in mappings if k not in ("properties", "dynamic", "_source")]
    if unsupported:
        raise EsError(400, "mapper_parsing_exception",
                      "Failed to parse mapping: Root mapping definition has unsupported "
                      "parameters:  [%s : %s]" % (unsupported[0],
                                                   json.dumps(mappings[unsupported[0]])))
    props = {}
    for name, mapping in (mappings.get("properties") or {}).items():
        if not isinstance(mapping, dict):
            raise EsError(400, "mapper_parsing_exception",
                          "Expected map for property [fields] on field [%s] but got a class "
                          "java.lang.String" % name)
        ftype = mapping.get("type", "object")
        if ftype not in FIELD_TYPES:
            raise EsError(400, "mapper_parsing_exception",
                          "Failed to parse mapping: No handler for type [%s] declared on "
                          "field [%s]" % (ftype, name))
        props[name] = dict(mapping, type=ftype)
    return {"properties": props, "dynamic": mappings.get("dynamic", True)}


def setting(settings, name, default):
    """One index setting, given nested ({"index": {name}}), flat or dotted."""
    if not isinstance(settings, dict):
        return default
    nested = settings.get("index")
    if isinstance(nested, dict) and name in nested:
        return nested[name]
    for key in (name, "index." + name):
        if key in settings:
            return settings[key]
    return default


def parse_interval(text, default):
    if text is None:
        return default
    text = str(text)
    if text == "-1":
        return None
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s|m)?", text)
    if not m:
        raise bad_request("failed to parse setting [index.refresh_interval] with value [%s] "
                          "as a time value: unit is missing or unrecognized" % text)
    return float(m.group(1)) * {"ms": 0.001, "s": 1, "m": 60, None: 1}[m.group(2)]


# ----------------------------------------------------------------------------
# The index

class Doc:
    __slots__ = ("id", "raw", "src", "seq")

    def __init__(self, doc_id, raw, src, seq):
        self.id, self.raw, self.src, self.seq = doc_id, raw, src, seq


class Index:
    def __init__(self, name, mapping, settings, type_name, refresh_interval):
        self.name = name
        self.uuid = uuid.uuid4().hex[:22]
        self.mapping = mapping
        self.type_name = type_name
        self.window = int(setting(settings, "max_result_window", MAX_RESULT_WINDOW))
        self.refresh_interval = parse_interval(setting(settings, "refresh_interval", None),
                                               refresh_interval)
        self.created = time.monotonic()
        self.docs = {}          # _id -> Doc, searchable
        self.pending = {}       # _id -> Doc, indexed, waiting for a refresh
        self.indexed_at = {}    # _id -> monotonic time of indexing (pending ones)
        self.seq = 0
        self.generation = 0
        self.cache = {}         # (generation, query, sort) -> sorted hits
        self.file_docs = []     # documents from --docs, searchable at once
        self.file_state = None

    def next_refresh(self, t):
        """Time of the first scheduled refresh after t (None: never)."""
        if self.refresh_interval is None:
            return None
        if self.refresh_interval <= 0:
            return t
        n = math.floor((t - self.created) / self.refresh_interval) + 1
        return self.created + n * self.refresh_interval

    def refresh(self, force=False):
        now = time.monotonic()
        moved = False
        for doc_id in list(self.pending):
            due = self.next_refresh(self.indexed_at[doc_id])
            if force or (due is not None and due <= now):
                self.docs[doc_id] = self.pending.pop(doc_id)
                del self.indexed_at[doc_id]
                moved = True
        if moved:
            self.changed()

    def changed(self):
        self.generation += 1
        self.cache.clear()

    def map_document(self, src, doc_id):
        """Check a document against the mapping, adding dynamic fields."""
        props = self.mapping["properties"]
        new = {}
        for name, value in src.items():
            mapping = props.get(name) or new.get(name)
            if mapping is None:
                if self.mapping.get("dynamic") in (False, "false"):
                    continue
                if self.mapping.get("dynamic") == "strict":
                    raise EsError(400, "strict_dynamic_mapping_exception",
                                  "mapping set to strict, dynamic introduction of [%s] within "
                                  "[_doc] is not allowed" % name)
                mapping = dynamic_mapping(value)
                if mapping is None:
                    continue
                new[name] = mapping
            check_value(name, mapping, value, doc_id)
        props.update(new)

    def put(self, doc_id, raw, src, create):
        """Index one document; returns (status, result)."""
        exists = doc_id in self.docs or doc_id in self.pending
        if create and exists:
            raise EsError(409, "version_conflict_engine_exception",
                          "[%s]: version conflict, document already exists (current version "
                          "[1])" % doc_id, index_uuid=self.uuid, shard="0", index=self.name)
        self.map_document(src, doc_id)
        self.seq += 1
        doc = Doc(doc_id, raw, src, self.seq)
        if doc_id in self.docs:
            del self.docs[doc_id]
            self.changed()
        self.pending[doc_id] = doc
        self.indexed_at[doc_id] = time.monotonic()
        return (200, "updated") if exists else (201, "created")

    def load_file_docs(self, path):
        """Documents of --docs, read again when the file has changed."""
        if not path:
            return
        if os.path.isdir(path):
            names = sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(".json"))
        elif os.path.exists(path):
            names = [path]
        else:
            names = []
        state = []
        for name in names:
            try:
                st = os.stat(name)
                state.append((name, st.st_size, st.st_mtime_ns))
            except OSError:
                pass
        if state == self.file_state:
            return
        docs = []
        for name, _, _ in state:
            try:
                with open(name, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            for line in data.split(b"\n"):
                line = line.strip()
                if not line:
                    continue
                try:
                    src = json.loads(line)
                except ValueError:
                    continue
                if isinstance(src, dict):
                    docs.append(Doc("doc-%d" % len(docs), line, src, len(docs)))
        self.file_docs, self.file_state = docs, state
        self.changed()

    def searchable(self):
        return self.file_docs + sorted(self.docs.values(), key=lambda d: d.seq)


# ----------------------------------------------------------------------------
# Queries

def value_matcher(index, field, value, analyzed=True):
    """A predicate over documents: the field holds this value."""
    mapping, sub = field_mapping(index, field)
    if mapping is None:
        return lambda src: False
    base = field.split(".")[0] if sub else field
    ftype = sub or mapping["type"]
    if mapping.get("index", True) is False and not sub:
        raise search_error(index.name, "failed to create query: Cannot search on field [%s] "
                           "since it is not indexed." % field)
    if ftype in INTEGER_RANGES or ftype in ("double", "float"):
        try:
            want = as_number(value, "double")
        except (ValueError, OverflowError):
            raise search_error(index.name, "failed to create query: For input string: \"%s\""
                               % value)

        def test(v):
            try:
                return as_number(v, "double") == want
            except (ValueError, OverflowError):
                return False
    elif ftype == "text" and analyzed:
        terms = set(analyze(value))

        def test(v):
            return bool(terms.intersection(analyze(v)))
    elif ftype == "boolean":
        want = str(value).lower()

        def test(v):
            return str(v).lower() == want
    else:
        want = value if isinstance(value, str) else json.dumps(value)

        def test(v):
            return (v if isinstance(v, str) else json.dumps(v)) == want

    def match(src):
        have = src.get(base)
        if have is None:
            return False
        return any(test(v) for v in (have if isinstance(have, list) else [have])
                   if v is not None)
    return match


def exists_matcher(field):
    base = field.split(".")[0]
    return lambda src: src.get(base) not in (None, [])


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
        raise search_error(None, "Failed to parse query [%s]" % q)
    if cur:
        tokens.append(cur)
    return tokens


def compile_query_string(index, q, default_field="*", default_operator="OR"):
    """A predicate over documents for an Elasticsearch query string."""
    def fail(why):
        raise search_error(index.name, "Failed to parse query [%s]" % q,
                           caused_by={"type": "parse_exception", "reason": why})

    def term(tok):
        if tok in ("*", "*:*"):
            return lambda src: True
        field, sep, value = tok.partition(":")
        if not sep:
            field, value = default_field, tok
        if not field or not value:
            fail("Cannot parse '%s': unsupported term" % tok)
        if value == "*":
            return exists_matcher(field)
        quoted = len(value) >= 2 and value[0] == value[-1] == '"'
        if quoted:
            value = value[1:-1]
        if field == "*":
            fields = [n for n, s in index.mapping["properties"].items()
                      if s.get("index", True) is not False and s["type"] != "object"]
            preds = [value_matcher(index, n, value) for n in fields]
            return lambda src: any(p(src) for p in preds)
        return value_matcher(index, field, value)

    tokens = tokenize(q)
    if not tokens:
        return lambda src: True
    clauses = []  # (operator, negate, predicate)
    op, negate = None, False
    for tok in tokens:
        if tok in ("AND", "OR", "&&", "||"):
            if op is not None or not clauses:
                fail("Cannot parse '%s': Encountered \" <%s> \"%s \"\" at line 1"
                     % (q, tok, tok))
            op = "AND" if tok in ("AND", "&&") else "OR"
            continue
        if tok in ("NOT", "!"):
            negate = not negate
            continue
        clauses.append((op or default_operator.upper(), negate, term(tok)))
        op, negate = None, False
    if op is not None or negate:
        fail("Cannot parse '%s': Encountered \"<EOF>\" at line 1" % q)

    def pred(src):
        result = None
        for cop, neg, m in clauses:
            v = m(src) != neg
            if result is None:
                result = v
            elif cop == "AND":
                result = result and v
            else:
                result = result or v
        return bool(result)
    return pred


def compile_dsl(index, query):
    """A predicate over documents for a query of the query DSL."""
    if not isinstance(query, dict) or len(query) != 1:
        raise parsing_error("[_na] query malformed, must start with start_object")
    (kind, body), = query.items()
    if kind == "match_all":
        return lambda src: True
    if kind == "match_none":
        return lambda src: False
    if kind == "query_string":
        if not isinstance(body, dict) or "query" not in body:
            raise parsing_error("[query_string] must be provided with a [query]")
        return compile_query_string(index, str(body["query"]),
                                    body.get("default_field", "*"),
                                    body.get("default_operator", "OR"))
    if kind == "exists":
        if not isinstance(body, dict) or "field" not in body:
            raise parsing_error("[exists] must be provided with a [field]")
        return exists_matcher(body["field"])
    if kind in ("term", "match", "terms", "range"):
        if not isinstance(body, dict) or len(body) != 1:
            raise parsing_error("[%s] query doesn't support multiple fields" % kind)
        (field, arg), = body.items()
        if kind == "terms":
            if not isinstance(arg, list):
                raise parsing_error("[terms] query does not support [%s]" % field)
            preds = [value_matcher(index, field, v, analyzed=False) for v in arg]
            return lambda src: any(p(src) for p in preds)
        if kind == "range":
            return range_matcher(index, field, arg)
        if isinstance(arg, dict):
            arg = arg.get("value" if kind == "term" else "query")
        return value_matcher(index, field, arg, analyzed=(kind == "match"))
    if kind == "bool":
        if not isinstance(body, dict):
            raise parsing_error("[bool] malformed query, expected [START_OBJECT]")
        parts = {}
        for occur in ("must", "filter", "should", "must_not"):
            clauses = body.get(occur, [])
            if isinstance(clauses, dict):
                clauses = [clauses]
            parts[occur] = [compile_dsl(index, c) for c in clauses]
        must = parts["must"] + parts["filter"]
        should, must_not = parts["should"], parts["must_not"]

        def pred(src):
            if not all(p(src) for p in must) or any(p(src) for p in must_not):
                return False
            return not should or bool(must) or any(p(src) for p in should)
        return pred
    raise parsing_error("unknown query [%s]" % kind)


def range_matcher(index, field, arg):
    if not isinstance(arg, dict):
        raise parsing_error("[range] query malformed, no start_object after query name")
    tests = []
    ops = {"gt": lambda a, b: a > b, "gte": lambda a, b: a >= b,
           "lt": lambda a, b: a < b, "lte": lambda a, b: a <= b}
    for op, bound in arg.items():
        if op not in ops:
            raise parsing_error("[range] query does not support [%s]" % op)
        try:
            bound = as_number(bound, "double")
        except (ValueError, OverflowError):
            raise search_error(index.name, "failed to create query: For input string: \"%s\""
                               % bound)
        tests.append((ops[op], bound))
    base = field.split(".")[0]

    def pred(src):
        try:
            v = as_number(src.get(base), "double")
        except (ValueError, OverflowError):
            return False
        return all(f(v, b) for f, b in tests)
    return pred


# ----------------------------------------------------------------------------
# Sorting

def parse_sort(sort):
    """[(field, descending)] from a URI sort text or a body sort value."""
    if sort is None:
        return []
    if isinstance(sort, str) and not sort.startswith("{"):
        items = [s for s in sort.split(",") if s]
        out = []
        for s in items:
            field, _, order = s.partition(":")
            out.append((field, order_of(order or "asc")))
        return out
    items = sort if isinstance(sort, list) else [sort]
    out = []
    for item in items:
        if isinstance(item, str):
            out.append((item, item == "_score"))
        elif isinstance(item, dict) and len(item) == 1:
            (field, how), = item.items()
            if isinstance(how, dict):
                how = how.get("order", "asc")
            out.append((field, order_of(how)))
        else:
            raise parsing_error("[sort] malformed, expected a field name or an object")
    return out


def order_of(text):
    if text not in ("asc", "desc"):
        raise bad_request("Unknown SortOrder [%s]" % text)
    return text == "desc"


def sort_keys(index, order):
    """For each sort field, a function from a document to its sort value."""
    keys = []
    for field, _ in order:
        fmap, sub = field_mapping(index, field)
        if fmap is None:
            raise search_error(index.name, "No mapping found for [%s] in order to sort on"
                               % field)
        ftype = sub or fmap["type"]
        if ftype == "text":
            raise search_error(index.name, "Text fields are not optimised for operations "
                               "that require per-document field data like aggregations and "
                               "sorting, so these operations are disabled by default. Please "
                               "use a keyword field instead. Alternatively, set fielddata=true "
                               "on [%s] in order to load field data by uninverting the inverted "
                               "index. Note that this can use significant memory." % field,
                               etype="illegal_argument_exception")
        if fmap.get("doc_values", True) is False:
            raise search_error(index.name, "Can't load fielddata on [%s] because fielddata is "
                               "unsupported on fields of type [%s]. Use doc values instead."
                               % (field, ftype), etype="illegal_argument_exception")
        numeric = ftype in INTEGER_RANGES or ftype in ("double", "float")
        base = field.split(".")[0]

        def key(src, base=base, numeric=numeric, ftype=ftype):
            v = src.get(base)
            if isinstance(v, list):
                v = min(v) if v else None
            if v is None:
                return None
            if numeric:
                try:
                    v = as_number(v, ftype)
                except (ValueError, OverflowError):
                    return None
            return v if numeric else str(v)
        keys.append(key)
    return keys


def compare(a, b, order):
    """Compare two sort-value tuples; missing values go last either way."""
    for (field, desc), x, y in zip(order, a, b):
        if x == y:
            continue
        if x is None:
            return 1
        if y is None:
            return -1
        less = x < y
        return (1 if less else -1) if desc else (-1 if less else 1)
    return 0


# ----------------------------------------------------------------------------
# The node

class Node:
    def __init__(self, opts):
        self.opts = opts
        self.lock = threading.Lock()
        self.indices = {}
        if not opts.no_index:
            self.indices[opts.index] = self.new_index(opts.index, dict(DOCUMENTED_MAPPING),
                                                      {})

    def new_index(self, name, mapping, settings, type_name="_doc"):
        mapping = parse_mapping(mapping, self.opts.version)
        return Index(name, mapping, settings, type_name, self.opts.refresh_interval)

    def index(self, name):
        idx = self.indices.get(name)
        if idx is None:
            raise EsError(404, "index_not_found_exception", "no such index [%s]" % name,
                          **{"resource.type": "index_or_alias", "resource.id": name,
                             "index_uuid": "_na_", "index": name})
        if name == self.opts.index:
            idx.load_file_docs(self.opts.docs)
        idx.refresh()
        return idx


def valid_index_name(name):
    return (name and name == name.lower() and not name.startswith(("_", "-", "+"))
            and not re.search(r'[\\/*?"<>| ,#:]', name))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "es-standin"
    entry = None    # the request log entry of the request being answered

    def log_message(self, fmt, *args):  # quiet: the request log says it all
        pass

    def setup(self):
        super().setup()
        self.handshake_failed = False
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                # A client that does not trust the certificate hangs up,
                # as it should: nothing to answer.
                self.handshake_failed = True

    def handle(self):
        if self.handshake_failed:
            return
        if self.server.opts.hang:
            self.hang()
            return
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, socket.timeout):
            pass

    def hang(self):
        """Keep the connection open and never answer."""
        self.close_connection = True
        self.server.stopping.wait()

    # -- replies

    def send_body(self, status, body, headers=(), ctype="application/json; charset=UTF-8"):
        head = ["HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("",))[0])]
        if ctype:
            head.append("content-type: %s\r\n" % ctype)
        for k, v in headers:
            head.append("%s: %s\r\n" % (k, v))
        if self.command == "HEAD":
            body = b""
            head.append("content-length: 0\r\n")
        else:
            head.append("content-length: %d\r\n" % len(body))
        if self.close_connection:
            head.append("connection: close\r\n")
        head.append("\r\n")
        self.log_request(status)
        self.wfile.write("".join(head).encode("latin-1") + body)
        self.wfile.flush()

    def send_json(self, status, doc, headers=()):
        self.send_body(status, json.dumps(doc, separators=(",", ":")).encode(), headers)

    # -- the request

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def take_fault(self):
        path = self.server.opts.faults
        if not path:
            return None
        with self.server.fault_lock:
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

    def check_auth(self):
        """(ok, user name sent or None)."""
        header = self.headers.get("Authorization")
        user = sent = None
        if header and header.startswith("Basic "):
            try:
                sent = base64.b64decode(header[6:], validate=True).decode()
                user = sent.split(":", 1)[0]
            except ValueError:
                sent = None
        want = self.server.opts.auth
        return (want is None or sent == want), user

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        try:
            pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        except ValueError:
            pairs = []
        params = dict(pairs)
        body = self.read_body()
        entry = {"time": time.monotonic(), "method": self.command, "path": url.path,
                 "query": url.query, "params": params, "user": None, "status": 0,
                 "content_type": self.headers.get("Content-Type")}
        self.entry = entry
        ok, entry["user"] = self.check_auth()
        try:
            self.answer(url, params, body, ok, entry)
        except EsError as e:
            self.send_json(e.status, e.doc())

    def log_request(self, status):
        """Log the request being answered, before its reply leaves, so that a
        client that has its reply finds the request in the log."""
        entry, self.entry = self.entry, None
        path = self.server.opts.request_log
        if entry is None or not path:
            return
        entry["status"] = status
        with self.server.fault_lock, open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, url, params, body, auth_ok, entry):
        """Send the reply; return the status sent (0: none)."""
        if not auth_ok:
            challenge = 'Basic realm="security" charset="UTF-8"'
            reason = ("unable to authenticate user [%s] for REST request [%s]"
                      % (entry["user"], self.path) if self.headers.get("Authorization")
                      else "missing authentication credentials for REST request [%s]"
                      % self.path)
            err = EsError(401, "security_exception", reason,
                          header={"WWW-Authenticate": challenge})
            self.send_json(401, err.doc(), [("WWW-Authenticate", challenge)])
            return 401
        fault = self.take_fault()
        if fault is not None:
            return self.answer_fault(fault)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        method = self.command
        node = self.server.node
        with node.lock:
            if not parts and method in ("GET", "HEAD"):
                return self.reply(200, self.node_info())
            if parts == ["_cat", "health"] and method == "GET":
                self.send_body(200, ("%d %s standin green 1 1 %d %d 0 0 0 0 - 100.0%%\n"
                                     % (time.time(), time.strftime("%H:%M:%S"),
                                        len(node.indices), len(node.indices))).encode(),
                               ctype="text/plain; charset=UTF-8")
                return 200
            if parts == ["_bulk"] or (len(parts) == 2 and parts[1] == "_bulk"):
                if method not in ("POST", "PUT"):
                    raise self.no_handler(url.path)
                return self.bulk(parts[0] if len(parts) == 2 else None, params, body, entry)
            if parts == ["_refresh"] or (len(parts) == 2 and parts[1] == "_refresh"):
                names = [parts[0]] if len(parts) == 2 else list(node.indices)
                for name in names:
                    node.index(name).refresh(force=True)
                return self.reply(200, {"_shards": {"total": len(names), "successful":
                                                    len(names), "failed": 0}})
            if len(parts) == 2 and parts[1] == "_search" and method in ("GET", "POST"):
                return self.search(parts[0], params, body, entry)
            if len(parts) == 2 and parts[1] == "_mapping" and method == "GET":
                idx = node.index(parts[0])
                return self.reply(200, {idx.name: {"mappings": idx.mapping}})
            if len(parts) == 1 and not parts[0].startswith("_"):
                return self.index_api(parts[0], method, body, entry)
            raise self.no_handler(url.path)

    def no_handler(self, path):
        return bad_request("no handler found for uri [%s] and method [%s]" % (path, self.command))

    def reply(self, status, doc):
        self.send_json(status, doc)
        return status

    def answer_fault(self, fault):
        if fault.get("hang"):
            self.log_request(0)
            self.hang()
            return 0
        if fault.get("close"):
            self.log_request(0)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return 0
        status = fault.get("status", 200)
        if fault.get("empty"):
            self.send_body(status, b"")
            return status
        if "body" in fault:
            self.send_body(status, fault["body"].encode())
            return status
        return self.reply(status, EsError(status, "standin_fault_exception",
                                          "fault injected by the test").doc())

    def node_info(self):
        version = {"7": "7.17.16", "8": "8.11.3"}[self.server.opts.version]
        return {"name": "standin-node", "cluster_name": "standin", "cluster_uuid": "standin",
                "version": {"number": version, "build_flavor": "default",
                            "lucene_version": "9.8.0" if version[0] == "8" else "8.11.1",
                            "minimum_wire_compatibility_version": "7.17.0",
                            "minimum_index_compatibility_version": "7.0.0"},
                "tagline": "You Know, for Search"}

    def parse_json_body(self, body):
        if not body.strip():
            return None
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype not in ("application/json", "application/x-ndjson", ""):
            raise EsError(406, "media_type_header_exception",
                          "Content-Type header [%s] is not supported" % ctype)
        try:
            return json.loads(body)
        except ValueError as e:
            raise EsError(400, "x_content_parse_exception", "[1:%d] %s" % (e.pos + 1, e.msg))

    # -- index creation and the like

    def index_api(self, name, method, body, entry):
        node = self.server.node
        if method == "PUT":
            doc = self.parse_json_body(body) or {}
            entry["body"] = doc
            if not valid_index_name(name):
                raise EsError(400, "invalid_index_name_exception",
                              "Invalid index name [%s], must be lowercase" % name,
                              index_uuid="_na_", index=name)
            if name in node.indices:
                idx = node.indices[name]
                raise EsError(400, "resource_already_exists_exception",
                              "index [%s/%s] already exists" % (name, idx.uuid),
                              index_uuid=idx.uuid, index=name)
            unknown = [k for k in doc if k not in ("settings", "mappings", "aliases")]
            if unknown:
                raise parsing_error("unknown key [%s] for create index" % unknown[0])
            node.indices[name] = node.new_index(name, doc.get("mappings"),
                                                doc.get("settings") or {})
            return self.reply(200, {"acknowledged": True, "shards_acknowledged": True,
                                    "index": name})
        idx = node.index(name)
        if method == "DELETE":
            del node.indices[name]
            return self.reply(200, {"acknowledged": True})
        if method in ("GET", "HEAD"):
            return self.reply(200, {name: {"aliases": {}, "mappings": idx.mapping,
                                           "settings": {"index": {
                                               "max_result_window": str(idx.window),
                                               "uuid": idx.uuid,
                                               "number_of_shards": "1",
                                               "number_of_replicas": "1"}}}})
        raise EsError(405, "method_not_allowed",
                      "Incorrect HTTP method for uri [/%s] and method [%s], allowed: "
                      "[GET, HEAD, PUT, DELETE]" % (name, method))

    # -- the bulk API

    def bulk(self, default_index, params, body, entry):
        node = self.server.node
        version = self.server.opts.version
        for name in params:
            if name not in BULK_PARAMS:
                raise bad_request("request [%s] contains unrecognized parameter: [%s]"
                                  % (self.path.split("?")[0], name))
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype not in ("application/json", "application/x-ndjson"):
            raise EsError(406, "media_type_header_exception",
                          "Content-Type header [%s] is not supported" % ctype)
        if not body.strip():
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no requests added;")
        if not body.endswith(b"\n"):
            raise bad_request("The bulk request must be terminated by a newline [\\n]")
        lines = body.split(b"\n")[:-1]
        actions = []  # (kind, metadata, raw source)
        entry["actions"] = []
        n = 0
        while n < len(lines):
            line = lines[n].strip()
            n += 1
            if not line:
                continue
            try:
                action = json.loads(line)
            except ValueError:
                raise bad_request("Malformed action/metadata line [%d], expected START_OBJECT "
                                  "or END_OBJECT but found [VALUE_STRING]" % n)
            entry["actions"].append(action)
            if not isinstance(action, dict) or len(action) != 1:
                raise bad_request("Malformed action/metadata line [%d], expected START_OBJECT "
                                  "but found [%s]" % (n, type(action).__name__))
            (kind, meta), = action.items()
            if kind not in ("index", "create", "delete", "update"):
                raise bad_request("Malformed action/metadata line [%d], expected field "
                                  "[create], [delete], [index] or [update] but found [%s]"
                                  % (n, kind))
            if not isinstance(meta, dict):
                raise bad_request("Malformed action/metadata line [%d], expected START_OBJECT "
                                  "but found [VALUE_STRING]" % n)
            for key in meta:
                if key == "_type" and version == "7":
                    continue
                if key not in ("_index", "_id", "routing", "pipeline", "require_alias",
                               "dynamic_templates", "if_seq_no", "if_primary_term",
                               "version", "version_type"):
                    raise bad_request("Action/metadata line [%d] contains an unknown "
                                      "parameter [%s]" % (n, key))
            if kind in ("delete", "update"):
                actions.append((kind, meta, None, n))
                if kind == "update":
                    n += 1
                continue
            if n >= len(lines):
                raise bad_request("The bulk request must be terminated by a newline [\\n]")
            actions.append((kind, meta, lines[n].strip(), n + 1))
            n += 1
        start = time.monotonic()
        items = []
        touched = set()
        for kind, meta, raw, line_no in actions:
            items.append({kind: self.bulk_item(kind, meta, raw, default_index, touched)})
        refresh = params.get("refresh")
        if refresh is not None and refresh in ("", "true", "wait_for"):
            for name in touched:
                node.indices[name].refresh(force=True)
        errors = any(not 200 <= next(iter(i.values()))["status"] < 300 for i in items)
        took = int((time.monotonic() - start) * 1000)
        return self.reply(200, {"took": took, "errors": errors, "items": items})

    def bulk_item(self, kind, meta, raw, default_index, touched):
        node = self.server.node
        version = self.server.opts.version
        name = meta.get("_index", default_index)
        doc_id = meta.get("_id")
        item = {"_index": name}
        if version == "7":
            item["_type"] = meta.get("_type", "_doc")
        item["_id"] = str(doc_id) if doc_id is not None else None
        try:
            if name is None:
                raise EsError(400, "action_request_validation_exception",
                              "Validation Failed: 1: index is missing;")
            if kind in ("delete", "update"):
                raise bad_request("the stand-in does not model [%s] actions" % kind)
            if not valid_index_name(name):
                raise EsError(400, "invalid_index_name_exception",
                              "Invalid index name [%s], must be lowercase" % name,
                              index_uuid="_na_", index=name)
            try:
                src = json.loads(raw)
            except ValueError as e:
                raise EsError(400, "mapper_parsing_exception", "failed to parse",
                              caused_by={"type": "json_parse_exception",
                                         "reason": "%s at [Source: (byte[])%s; line: 1, "
                                         "column: %d]" % (e.msg, json.dumps(raw[:80].decode(
                                             "utf-8", "replace")), e.pos + 1)})
            if not isinstance(src, dict):
                raise EsError(400, "mapper_parsing_exception", "failed to parse",
                              caused_by={"type": "not_x_content_exception",
                                         "reason": "Compressor detection can only be called "
                                         "on some xcontent bytes or compressed xcontent bytes"})
            idx = node.indices.get(name)
            wanted_type = meta.get("_type", None)
            if idx is None:
                # Automatic index creation, with dynamic mapping.
                idx = node.new_index(name, None, {}, wanted_type or "_doc")
                node.indices[name] = idx
            if version == "7" and (wanted_type or "_doc") != idx.type_name \
                    and wanted_type is not None:
                raise bad_request("Rejecting mapping update to [%s] as the final mapping would "
                                  "have more than 1 type: [%s, %s]"
                                  % (name, idx.type_name, wanted_type))
            if doc_id is None:
                doc_id = base64.urlsafe_b64encode(uuid.uuid4().bytes[:15]).decode()
                item["_id"] = doc_id
            status, result = idx.put(str(doc_id), raw, src, kind == "create")
            touched.add(name)
            item.update({"_version": 1 if result == "created" else 2, "result": result,
                         "_shards": {"total": 2, "successful": 1, "failed": 0},
                         "_seq_no": idx.seq - 1, "_primary_term": 1, "status": status})
        except EsError as e:
            cause = {"type": e.etype, "reason": e.reason, **e.extra}
            item.update({"status": e.status, "error": cause})
        return item

    # -- search

    def search(self, name, params, body, entry):
        node = self.server.node
        for pname in params:
            if pname not in SEARCH_PARAMS:
                raise bad_request("request [%s] contains unrecognized parameter: [%s]"
                                  % (self.path.split("?")[0], pname))
        req = self.parse_json_body(body) if self.command == "POST" or body else None
        entry["body"] = req
        req = req or {}
        if not isinstance(req, dict):
            raise parsing_error("Unknown key for a VALUE_STRING in [query].")
        for key in req:
            if key not in BODY_KEYS:
                raise parsing_error("Unknown key for a START_OBJECT in [%s]." % key)
        idx = node.index(name)
        size = self.int_value(params.get("size", req.get("size", 10)), "size")
        start = self.int_value(params.get("from", req.get("from", 0)), "from")
        after = req.get("search_after")
        if start < 0:
            raise bad_request("[from] parameter cannot be negative")
        if size < 0:
            raise bad_request("[size] parameter cannot be negative, found [%d]" % size)
        if "q" in params:
            pred = compile_query_string(idx, params["q"], params.get("df", "*"),
                                        params.get("default_operator", "OR"))
        elif "query" in req:
            pred = compile_dsl(idx, req["query"])
        else:
            pred = lambda src: True  # noqa: E731
        sort = parse_sort(params["sort"] if "sort" in params else req.get("sort"))
        if after is not None:
            if not sort:
                raise bad_request("Sort must contain at least one field.")
            if not isinstance(after, list) or len(after) != len(sort):
                raise bad_request("search_after has %d value(s) but sort has %d."
                                  % (len(after) if isinstance(after, list) else 1, len(sort)))
            if start > 0:
                raise bad_request("[from] parameter must be set to 0 when [search_after] is "
                                  "used")
        if start + size > idx.window:
            reason = ("Result window is too large, from + size must be less than or equal to: "
                      "[%d] but was [%d]. See the scroll api for a more efficient way to "
                      "request large data sets. This limit can be set by changing the "
                      "[index.max_result_window] index level setting." % (idx.window,
                                                                          start + size))
            raise search_error(idx.name, reason, etype="illegal_argument_exception")
        keys = sort_keys(idx, sort)
        hits = self.sorted_hits(idx, pred, params.get("q"), req.get("query"), sort, keys)
        if after is not None:
            after_key = tuple(after)
            lo, hi = 0, len(hits)
            while lo < hi:     # the first hit sorting after the given values
                mid = (lo + hi) // 2
                if compare(hits[mid][0], after_key, sort) <= 0:
                    lo = mid + 1
                else:
                    hi = mid
            page = hits[lo:lo + size]
        else:
            # As a shard does, collect the first from + size hits in sort
            # order and keep the last size of them: a page costs more the
            # further it lies.  search_after starts at its place in the
            # sorted values instead, so every page costs the same.
            collected = list(itertools.islice(hits, start + size))
            page = collected[start:]
        total = len(hits)
        track = params.get("track_total_hits", req.get("track_total_hits", TRACK_TOTAL_HITS))
        relation = "eq"
        if track in (True, "true"):
            track = None
        elif track in (False, "false"):
            track = 0
        if track is not None:
            track = int(track)
            if total > track:
                total, relation = track, "gte"
        return self.send_hits(idx, page, total, relation)

    def sorted_hits(self, idx, pred, q, query, sort, keys):
        """[(sort values, hit text)] of the matching documents, in sort order.
        Kept until the index changes, as a searcher is kept until a refresh."""
        cache_key = (idx.generation, q, json.dumps(query, sort_keys=True), tuple(sort))
        hits = idx.cache.get(cache_key)
        if hits is None:
            hits = [(tuple(k(d.src) for k in keys), d) for d in idx.searchable()
                    if pred(d.src)]
            if sort:
                hits.sort(key=functools.cmp_to_key(lambda a, b: compare(a[0], b[0], sort)))
            hits = [(values, self.hit_text(idx, d, values if sort else None))
                    for values, d in hits]
            if len(idx.cache) > 64:
                idx.cache.clear()
            idx.cache[cache_key] = hits
        return hits

    def hit_text(self, idx, doc, values):
        """One hit as the search reply holds it, the source as indexed."""
        head = {"_index": idx.name}
        if self.server.opts.version == "7":
            head["_type"] = idx.type_name
        head["_id"] = doc.id
        head["_score"] = None
        # Compact, as Elasticsearch writes its replies.
        text = json.dumps(head, separators=(",", ":"))[:-1].encode() + b',"_source":' + doc.raw
        if values is not None:
            text += b',"sort":' + json.dumps(list(values), separators=(",", ":")).encode()
        return text + b"}"

    def send_hits(self, idx, page, total, relation):
        self.entry["hits"] = len(page)
        self.send_body(200, b"".join([
            b'{"took":1,"timed_out":false,"_shards":{"total":1,"successful":1,'
            b'"skipped":0,"failed":0},"hits":{"total":',
            json.dumps({"value": total, "relation": relation}, separators=(",", ":")).encode(),
            b',"max_score":null,"hits":[', b",".join(text for _, text in page), b"]}}"]))
        return 200

    @staticmethod
    def int_value(value, name):
        if isinstance(value, bool):
            raise bad_request("Failed to parse int parameter [%s] with value [%s]"
                              % (name, value))
        try:
            return int(value)
        except (TypeError, ValueError):
            raise bad_request("Failed to parse int parameter [%s] with value [%s]"
                              % (name, value))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def serve(opts):
    server = Server(("127.0.0.1", 0), Handler)
    server.opts = opts
    server.node = Node(opts)
    server.fault_lock = threading.Lock()
    server.stopping = threading.Event()
    if opts.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opts.tls_cert, opts.tls_key)
        # The handshake runs in the connection's thread, so one silent
        # client cannot hold up accepting the others.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    tmp = opts.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, opts.port_file)
    server.serve_forever()


def parse_args(argv):
    p = argparse.ArgumentParser(description="Elasticsearch stand-in")
    p.add_argument("--docs")
    p.add_argument("--port-file", required=True)
    p.add_argument("--request-log")
    p.add_argument("--auth")
    p.add_argument("--faults")
    p.add_argument("--index", default="vesk")
    p.add_argument("--no-index", action="store_true")
    p.add_argument("--version", choices=("7", "8"), default="8")
    p.add_argument("--refresh-interval", type=float, default=1.0)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--hang", action="store_true")
    opts = p.parse_args(argv)
    if bool(opts.tls_cert) != bool(opts.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return opts


def make_cert(workdir, name="standin"):
    """A self-signed certificate for 127.0.0.1 (and localhost): (cert, key) paths."""
    cert = os.path.join(workdir, name + ".crt")
    key = os.path.join(workdir, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class StandIn:
    """Runs the stand-in as a child process inside a test's directory."""

    def __init__(self, workdir, auth=None, index="vesk", timeout=10.0, version="8",
                 refresh_interval=None, tls=None, hang=False, create_index=True):
        self.workdir = workdir
        self.docs = os.path.join(workdir, "docs.jsonl")
        self.log = os.path.join(workdir, "requests.jsonl")
        self.faults = os.path.join(workdir, "faults.jsonl")
        self.port_file = os.path.join(workdir, "port")
        self.auth, self.index, self.timeout = auth, index, timeout
        self.version, self.refresh_interval = str(version), refresh_interval
        self.tls, self.hang, self.create_index = tls, hang, create_index
        self.proc = None
        self.port = None

    def __enter__(self):
        open(self.docs, "a").close()
        args = [sys.executable if sys.executable else "/usr/bin/python3",
                os.path.abspath(__file__), "--docs", self.docs, "--port-file", self.port_file,
                "--request-log", self.log, "--faults", self.faults, "--index", self.index,
                "--version", self.version]
        if self.auth:
            args += ["--auth", self.auth]
        if self.refresh_interval is not None:
            args += ["--refresh-interval", str(self.refresh_interval)]
        if self.tls:
            args += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        if self.hang:
            args.append("--hang")
        if not self.create_index:
            args.append("--no-index")
        self.proc = subprocess.Popen(args)
        try:
            wait_for(lambda: self.proc.poll() is not None or os.path.exists(self.port_file),
                     self.timeout, "the Elasticsearch stand-in to start")
        except AssertionError:
            pass
        if not os.path.exists(self.port_file):
            self.__exit__(None, None, None)
            raise RuntimeError("the Elasticsearch stand-in did not start")
        with open(self.port_file) as f:
            self.port = int(f.read())
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(timeout=self.timeout)
            self.proc = None

    @property
    def base(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    @property
    def url(self):
        return "%s/%s/_search" % (self.base, self.index)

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

    def call(self, method, path, body=None, ctype="application/json"):
        """(status, parsed reply) of one request to the stand-in."""
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", ctype)
        if self.auth:
            req.add_header("Authorization",
                           "Basic " + base64.b64encode(self.auth.encode()).decode())
        ctx = None
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.tls[0])
        try:
            with urllib.request.urlopen(req, timeout=self.timeout, context=ctx) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def bulk(self, docs, refresh=False, chunk=5000, index=None):
        """Index documents (dicts or JSON texts) through the bulk API, in order."""
        for n in range(0, len(docs), chunk):
            lines = []
            for d in docs[n:n + chunk]:
                text = d if isinstance(d, str) else json.dumps(d, separators=(",", ":"))
                lines.append('{"index":{"_index":"%s"}}\n%s\n' % (index or self.index, text))
            status, reply = self.call("POST", "/_bulk" + ("?refresh=true" if refresh else ""),
                                      "".join(lines).encode(), "application/x-ndjson")
            if status != 200 or reply["errors"]:
                raise RuntimeError("bulk indexing failed: %d %s" % (status, str(reply)[:500]))


if __name__ == "__main__":
    serve(parse_args(sys.argv[1:]))
