#!/usr/bin/python3
"""The Elasticsearch stand-in against the wire formats the road relies on:
bulk replies per item, "_type" as versions 7 and 8 treat it, the refresh
delay, the result window, search_after paging, sources returned as indexed,
queries by mapping, authentication, TLS and the hang mode."""

import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from es_standin import StandIn, make_cert  # noqa: E402
from harness import private_dir, wait_for  # noqa: E402


def msg(n, rec="r-1", **more):
    doc = {"ver": "2.3", "host": "h", "rec": rec, "user": "u", "term": "xterm",
           "session": 1, "id": n, "pos": 0, "time": 1700000000.5, "timing": ">1",
           "in_txt": "", "in_bin": [], "out_txt": "x", "out_bin": []}
    doc.update(more)
    return doc


def ndjson(*pairs):
    return "".join(json.dumps(p) + "\n" for p in pairs).encode()


class StandInTest(unittest.TestCase):
    def setUp(self):
        self.dir = private_dir(self, "vesk-standin-")

    def work(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        return path

    def ids(self, reply):
        return [h["_source"]["id"] for h in reply["hits"]["hits"]]

    def test_bulk_answers_each_item(self):
        with StandIn(self.dir, refresh_interval=0) as es:
            body = ndjson({"index": {"_index": "vesk"}}, msg(1),
                          {"index": {"_index": "vesk"}}, msg(2, id="abc"),
                          {"create": {"_index": "vesk", "_id": "x"}}, msg(3),
                          {"create": {"_index": "vesk", "_id": "x"}}, msg(4),
                          {"index": {"_index": "vesk"}}, msg(5, in_bin=[70000]))
            status, reply = es.call("POST", "/_bulk", body, "application/json")
            self.assertEqual(status, 200)
            self.assertTrue(reply["errors"])
            items = reply["items"]
            self.assertEqual([list(i)[0] for i in items],
                             ["index", "index", "create", "create", "index"])
            got = [(i[k]["status"], i[k].get("error", {}).get("type"))
                   for i, k in zip(items, [list(i)[0] for i in items])]
            self.assertEqual(got, [(201, None), (400, "mapper_parsing_exception"),
                                   (201, None), (409, "version_conflict_engine_exception"),
                                   (400, "mapper_parsing_exception")])
            self.assertIn("failed to parse field [id] of type [long]",
                          items[1]["index"]["error"]["reason"])
            status, reply = es.call("GET", "/vesk/_search?q=*&sort=id:asc")
            self.assertEqual(self.ids(reply), [1, 3])
            # Whole-request faults: no final newline, wrong content type.
            for body, ctype, want in [(body[:-1], "application/json", 400),
                                      (body, "text/plain", 406)]:
                self.assertEqual(es.call("POST", "/_bulk", body, ctype)[0], want)

    def test_type_as_each_version_treats_it(self):
        cases = [  # version, action metadata, whole status, item status, reason
            ("8", {"_index": "vesk", "_type": "events"}, 400, None,
             "Action/metadata line [1] contains an unknown parameter [_type]"),
            ("8", {"_index": "vesk"}, 200, 201, None),
            ("7", {"_index": "vesk", "_type": "events"}, 200, 400,
             "Rejecting mapping update to [vesk] as the final mapping would have more "
             "than 1 type: [_doc, events]"),
            ("7", {"_index": "vesk", "_type": "_doc"}, 200, 201, None),
            ("7", {"_index": "vesk"}, 200, 201, None),
        ]
        for n, (version, meta, whole, item, reason) in enumerate(cases):
            with self.subTest(version=version, meta=meta), \
                    StandIn(self.work("v%d" % n), version=version) as es:
                status, reply = es.call("POST", "/_bulk",
                                        ndjson({"index": meta}, msg(1)), "application/json")
                self.assertEqual(status, whole, reply)
                if whole != 200:
                    self.assertEqual(reply["error"]["reason"], reason)
                    continue
                got = reply["items"][0]["index"]
                self.assertEqual(got["status"], item)
                self.assertEqual(reply["errors"], item != 201)
                if reason:
                    self.assertEqual(got["error"]["reason"], reason)
                self.assertEqual("_type" in got, version == "7")

    def test_documents_become_searchable_at_the_next_refresh(self):
        with StandIn(self.dir, refresh_interval=0.4) as es:
            es.bulk([msg(1), msg(2)])
            start = time.monotonic()
            self.assertEqual(self.ids(es.call("GET", "/vesk/_search?q=*")[1]), [])
            wait_for(lambda: self.ids(es.call("GET", "/vesk/_search?q=*")[1]), 3.0,
                     "the refresh", interval=0.02)
            self.assertLess(time.monotonic() - start, 1.0)
            es.bulk([msg(3)], refresh=True)
            self.assertEqual(len(self.ids(es.call("GET", "/vesk/_search?q=*")[1])), 3)

    def test_window_and_search_after(self):
        with StandIn(self.dir) as es:
            order = [7, 3, 25, 1] + [n for n in range(2, 25) if n not in (3, 7)]
            es.bulk([msg(n) for n in order], refresh=True)
            status, reply = es.call("GET", "/vesk/_search?q=rec:r-1&sort=id:asc&size=10"
                                    "&from=9991")
            self.assertEqual(status, 400)
            err = reply["error"]
            self.assertEqual(err["type"], "search_phase_execution_exception")
            self.assertEqual(err["root_cause"][0]["type"], "illegal_argument_exception")
            self.assertTrue(err["root_cause"][0]["reason"].startswith(
                "Result window is too large, from + size must be less than or equal to: "
                "[10000] but was [10001]."))
            self.assertEqual(es.call("GET", "/vesk/_search?size=10&from=9990")[0], 200)
            cases = [  # body, status, ids
                ({"query": {"query_string": {"query": "rec:r-1"}}, "sort": [{"id": "asc"}],
                  "size": 10, "search_after": [10]}, 200, list(range(11, 21))),
                ({"sort": [{"id": {"order": "asc"}}], "size": 10, "search_after": [20]},
                 200, list(range(21, 26))),
                ({"sort": ["id"], "size": 10, "search_after": [25]}, 200, []),
                ({"query": {"bool": {"filter": [{"term": {"rec": "r-1"}},
                                                {"range": {"id": {"lte": 3}}}]}},
                  "sort": [{"id": "desc"}]}, 200, [3, 2, 1]),
                ({"sort": ["id"], "size": 10, "from": 10, "search_after": [1]}, 400, None),
                ({"size": 10, "search_after": [1]}, 400, None),
                ({"sort": ["rec", "id"], "search_after": [1]}, 400, None),
                ({"query": {"no_such_query": {}}}, 400, None),
                ({"sort": ["out_txt"]}, 400, None),
            ]
            for body, status, ids in cases:
                with self.subTest(body=body):
                    got_status, reply = es.call("POST", "/vesk/_search", body)
                    self.assertEqual(got_status, status, reply)
                    if ids is not None:
                        self.assertEqual(self.ids(reply), ids)
                        self.assertEqual([h["sort"][0] for h in reply["hits"]["hits"]], ids)

    def test_sources_come_back_as_indexed(self):
        with StandIn(self.dir) as es:
            text = ('{ "id": 1, "rec": "r-1", "time": 1700000000.500, '
                    '"out_txt": "caf\\u00e9 \\/" }')
            es.bulk([text], refresh=True)
            import urllib.request
            with urllib.request.urlopen(es.url + "?q=*", timeout=10) as r:
                raw = r.read().decode()
            self.assertIn('"_source":' + text, raw)

    def test_queries_follow_the_mapping(self):
        docs = [msg(1, rec="a-1"), msg(2, rec="a-2"), msg(3, rec="b-1")]
        cases = [  # created with the documented mapping, query, ids or status
            (True, "rec:a-1", [1]),
            (True, 'rec:"b-1" OR rec:a-2', [2, 3]),
            (True, "rec:a-1 AND id:2", []),
            (True, "NOT rec:a-1", [2, 3]),
            (True, "session:1 AND NOT id:3", [1, 2]),
            (True, "out_txt:x", 400),
            (True, "id:abc", 400),
            (False, "rec:a-1", [1, 2, 3]),    # dynamic: analysed text, any term
            (False, "rec.keyword:a-1", [1]),
        ]
        for n, (documented, q, want) in enumerate(cases):
            with self.subTest(documented=documented, q=q), \
                    StandIn(self.work("q%d" % n), create_index=documented) as es:
                es.bulk(docs, refresh=True)
                status, reply = es.call("GET", "/vesk/_search?sort=id:asc&q="
                                        + urllib_quote(q))
                if isinstance(want, int):
                    self.assertEqual(status, want)
                else:
                    self.assertEqual((status, self.ids(reply)), (200, want), reply)

    def test_index_creation(self):
        with StandIn(self.dir, create_index=False) as es:
            self.assertEqual(es.call("GET", "/vesk/_search?q=*")[0], 404)
            body = {"settings": {"index": {"max_result_window": 50}},
                    "mappings": {"properties": {"id": {"type": "long"},
                                                "rec": {"type": "keyword"}}}}
            self.assertEqual(es.call("PUT", "/vesk", body),
                             (200, {"acknowledged": True, "shards_acknowledged": True,
                                    "index": "vesk"}))
            status, reply = es.call("PUT", "/vesk", body)
            self.assertEqual((status, reply["error"]["type"]),
                             (400, "resource_already_exists_exception"))
            self.assertEqual(es.call("GET", "/vesk/_search?size=10&from=41")[0], 400)
            self.assertEqual(es.call("GET", "/vesk/_search?size=10&from=40")[0], 200)
            for bad in [{"mappings": {"events": {"properties": {}}}},
                        {"mappings": {"properties": {"id": {"type": "nonesuch"}}}}]:
                status, reply = es.call("PUT", "/other", bad)
                self.assertEqual((status, reply["error"]["type"]),
                                 (400, "mapper_parsing_exception"))

    def test_credentials_and_tls(self):
        cert, key = make_cert(self.dir)
        with StandIn(self.dir, auth="u:pw", tls=(cert, key)) as es:
            self.assertTrue(es.url.startswith("https://127.0.0.1:"))
            self.assertEqual(es.call("GET", "/vesk/_search?q=*")[0], 200)
            es.auth = "u:wrong"
            status, reply = es.call("GET", "/vesk/_search?q=*")
            self.assertEqual((status, reply["error"]["type"]), (401, "security_exception"))
            # A client that does not trust the certificate gets no answer,
            # and the stand-in goes on serving the others.
            import ssl
            import urllib.request
            with self.assertRaises(urllib.error.URLError):
                urllib.request.urlopen(es.url, timeout=10, context=ssl.create_default_context())
            es.auth = "u:pw"
            self.assertEqual(es.call("GET", "/vesk/_search?q=*")[0], 200)
            self.assertEqual([r["status"] for r in es.requests()], [200, 401, 200])

    def test_hang_mode_never_answers(self):
        with StandIn(self.dir, hang=True) as es:
            with socket.create_connection(("127.0.0.1", es.port), timeout=10) as s:
                s.sendall(b"GET /vesk/_search HTTP/1.1\r\nHost: x\r\n\r\n")
                s.settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    s.recv(1)


def urllib_quote(text):
    import urllib.parse
    return urllib.parse.quote(text, safe="")


if __name__ == "__main__":
    unittest.main()
