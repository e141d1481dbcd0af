"""Times library routes over HTTP and the same statements in one bare sqlite3 child each.

Arguments: the service's port, its database file, the number of requests per route.
"""
import http.client
import json
import statistics
import subprocess
import sys
import time

PORT = int(sys.argv[1])
DB = sys.argv[2]
REQUESTS = int(sys.argv[3])


def send(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    conn.request(method, path, body=body, headers={"Host": "127.0.0.1"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    if reply.status != 200:
        raise SystemExit(f"{method} {path}: {reply.status} {data[:200]!r}")
    return data


def bare(sql):
    subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", DB],
                   input=sql.encode(), stdout=subprocess.DEVNULL, check=True)


def timed(action):
    latencies = []
    start = time.perf_counter()
    for _ in range(REQUESTS):
        t = time.perf_counter()
        action()
        latencies.append(time.perf_counter() - t)
    total = time.perf_counter() - start
    return REQUESTS / total, statistics.median(latencies) * 1000


def tabs_body(count):
    return json.dumps([{"id": f"tab-{i}", "url": f"https://a.example/{i}", "title": f"Tab {i}",
                        "createdAt": 1000 + i, "lastAccessAt": 2000 + i} for i in range(count)])


def tabs_script(count):
    rows = "".join(
        f"INSERT INTO tab_sessions (id, profile_id, workspace_id, url, title, incognito, active, "
        f"created_at, last_access_at, updated_at) VALUES ('tab-{i}', 'profile-default', "
        f"'workspace-default', 'https://a.example/{i}', 'Tab {i}', 0, 0, {1000 + i}, {2000 + i}, 1);\n"
        for i in range(count))
    return "BEGIN;\nDELETE FROM tab_sessions;\n" + rows + "COMMIT;\n"


# Fill the history with 100 full rows and the spots with 200, so the lists are the longest.
for i in range(100):
    send("POST", "/history/record",
         json.dumps({"url": f"https://g.example/{i}", "gid": str(i), "token": "t",
                     "contentKind": "gallery", "pageIndex": i, "pageCount": 40,
                     "visitedAt": 10_000 + i, "title": f"Gallery {i}"}))
for i in range(200):
    send("POST", "/reader/spots/save", json.dumps({"gid": str(i % 20), "pageIndex": i}))
send("POST", "/tabs/save", tabs_body(200))

HISTORY_LIST = (
    "SELECT COALESCE(json_group_array(json_object('id', id, 'profileId', profile_id, "
    "'workspaceId', workspace_id, 'url', url, 'title', title, 'thumbUrl', thumb_url, "
    "'visitedAt', visited_at, 'contentKind', content_kind, 'gid', gid, 'token', token, "
    "'pageIndex', page_index, 'pageCount', page_count)), '[]') FROM (SELECT * FROM "
    "history_entries ORDER BY visited_at DESC LIMIT 100);")
SPOTS_LIST = (
    "SELECT COALESCE(json_group_array(json_object('id', id, 'gid', gid, 'token', token, "
    "'pageIndex', page_index, 'title', title, 'galleryTitle', gallery_title, 'note', note, "
    "'previewUrl', preview_url, 'createdAt', created_at, 'updatedAt', updated_at)), '[]') FROM "
    "(SELECT * FROM reader_spots ORDER BY updated_at DESC LIMIT 200);")
TABS_LIST = (
    "SELECT COALESCE(json_group_array(json_object('id', id, 'url', url, 'title', title, "
    "'incognito', json(CASE WHEN incognito = 1 THEN 'true' ELSE 'false' END), 'active', "
    "json(CASE WHEN active = 1 THEN 'true' ELSE 'false' END), 'createdAt', created_at, "
    "'lastAccessAt', last_access_at, 'workspaceId', workspace_id, 'profileId', profile_id)), "
    "'[]') FROM (SELECT * FROM tab_sessions ORDER BY created_at ASC);")

CASES = [
    ("GET /settings/get", lambda: send("GET", "/settings/get"),
     "SELECT value_json FROM settings WHERE key = 'app';"),
    ("POST /settings/update", lambda: send("POST", "/settings/update", '{"theme":"paper"}'),
     "INSERT OR REPLACE INTO settings (key, value_json, updated_at) VALUES ('app', "
     "(SELECT value_json FROM settings WHERE key = 'app'), 1);"),
    ("GET /window-state/get", lambda: send("GET", "/window-state/get"),
     "SELECT json_object('width', width, 'height', height, 'x', x, 'y', y, 'isMaximized', "
     "json(CASE WHEN is_maximized = 1 THEN 'true' ELSE 'false' END), 'lastActiveTabId', "
     "last_active_tab_id) FROM window_state WHERE window_id = 'main';"),
    ("POST /window-state/update", lambda: send("POST", "/window-state/update", '{"width":900}'),
     "INSERT OR REPLACE INTO window_state (window_id, x, y, width, height, is_maximized, "
     "last_active_tab_id, updated_at) VALUES ('main', NULL, NULL, 900, 960, 0, NULL, 1);"),
    ("GET /tabs/list (200 tabs)", lambda: send("GET", "/tabs/list"), TABS_LIST),
    ("POST /tabs/save (200 tabs)", lambda: send("POST", "/tabs/save", tabs_body(200)),
     tabs_script(200)),
    ("GET /history/list (100 rows)", lambda: send("GET", "/history/list"), HISTORY_LIST),
    ("POST /history/record", lambda: send("POST", "/history/record",
                                          '{"url":"https://g.example/x","gid":"x","visitedAt":5}'),
     "DELETE FROM history_entries WHERE gid = 'x';\nINSERT OR REPLACE INTO history_entries (id, "
     "profile_id, workspace_id, url, title, thumb_url, visited_at, content_kind, gid, token, "
     "page_index, page_count) VALUES ('history-5', 'profile-default', 'workspace-default', "
     "'https://g.example/x', 'https://g.example/x', NULL, 5, NULL, 'x', NULL, NULL, NULL);"),
    ("GET /reader/spots/list (200 rows)", lambda: send("GET", "/reader/spots/list"), SPOTS_LIST),
    ("POST /reader/spots/save", lambda: send("POST", "/reader/spots/save",
                                             '{"gid":"1","pageIndex":3}'),
     "INSERT OR REPLACE INTO reader_spots (id, gid, token, page_index, title, gallery_title, "
     "note, preview_url, created_at, updated_at) VALUES ('spot-1-3', '1', '', 3, 'p', 'g', "
     "NULL, NULL, 1, 1);"),
]

print(f"{'route':36} {'service req/s':>14} {'median ms':>10} {'bare req/s':>11} {'median ms':>10}")
for name, action, sql in CASES:
    rate, median = timed(action)
    bare_rate, bare_median = timed(lambda: bare(sql))
    print(f"{name:36} {rate:14.1f} {median:10.2f} {bare_rate:11.1f} {bare_median:10.2f}")
