"""Mail, Messages, Safari's bookmarks, file locations and the keychain status from Python: the
methods against the stand-ins of testing/stand-ins (the node osascript host, swift, plutil,
security) and Debian's sqlite3 over a small chat database, with a temporary HOME; and their
answers where the macOS tools are not available."""
import json
import os
import plistlib
import sqlite3
import sys

import pytest

import kiv_runtime

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(REPO, "testing", "stand-ins")
SQLITE3 = "/usr/bin/sqlite3"

APPS = {
    "/System/Applications/Mail.app": {
        "accounts": [
            {"id": "A1", "name": "Work", "emailAddresses": ["bob@work.example"], "mailboxes": [
                {"name": "INBOX", "messages": [{"readStatus": False, "subject": "Hi"},
                                               {"readStatus": True, "subject": "Old"}]}]},
            {"id": "A2", "name": "Home", "emailAddresses": ["me@home.example"], "mailboxes": []}],
        "outgoingMessages": [],
        "$classes": {"OutgoingMessage": {"id": "M-1"}}},
    "/System/Applications/Messages.app": {
        "accounts": [{"id": "S1", "description": "iMessage", "serviceType": "iMessage", "enabled": True,
                      "participants": [{"id": "p1", "name": "Ann", "handle": "ann@x.example"}]}],
        "chats": [{"id": "c1", "name": "Family", "participants": [{"handle": "+1555"}]}]},
}

MAIL_REQUEST = {"account_id": "", "to": ["ann@x.example"], "cc": [], "bcc": [], "subject": "S", "body": "B",
                "draft_only": False}


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    for tool in ("osascript", "swift", "plutil", "security", "pgrep"):
        monkeypatch.setenv("KIV_%s_BIN" % tool.upper(), os.path.join(STAND_INS, tool))
    monkeypatch.setenv("KIV_SQLITE3_BIN", SQLITE3)
    for tool in ("osascript", "swift", "plutil"):
        monkeypatch.setenv("KIV_%s_LOG" % tool.upper(), str(tmp_path / (tool + ".log")))
    for name in ("KIV_OSASCRIPT_SCRIPT", "KIV_SECURITY_STAND_IN_MODE", "KIV_SECURITY_STAND_IN_DIR",
                 "KIV_KEYCHAIN_HELPER_LIMIT_MS", "KIV_KEYCHAIN_PROMPT_LIMIT_MS", "KIV_KEYCHAIN_POLL_MS"):
        monkeypatch.delenv(name, raising=False)
    set_apps(tmp_path, monkeypatch, APPS)
    set_accounts(tmp_path, monkeypatch, [])
    return tmp_path


def set_apps(home, monkeypatch, apps):
    (home / "apps.json").write_text(json.dumps(apps))
    monkeypatch.setenv("KIV_OSASCRIPT_FIXTURE", str(home / "apps.json"))


def set_accounts(home, monkeypatch, accounts):
    listing = {"available": True, "accounts": accounts}
    (home / "swift.json").write_text(json.dumps({"accounts": {"stdout": json.dumps(listing)}}))
    monkeypatch.setenv("KIV_SWIFT_FIXTURE", str(home / "swift.json"))


@pytest.fixture
def rt():
    return kiv_runtime.KivRuntime()


def logged(home, tool):
    path = home / (tool + ".log")
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def runs(home):
    return [line["argv"] for line in logged(home, "osascript") if "argv" in line]


def test_mail_methods(home, rt):
    assert rt.mail_accounts() == (
        '{"accounts":[{"address":"bob@work.example","display_name":"Work","id":"A1","provider_hint":null},'
        '{"address":"me@home.example","display_name":"Home","id":"A2","provider_hint":null}],'
        '"available":true,"backend":"mail_app","reason":null}')
    assert json.loads(rt.mail_inbox())["summaries"] == [
        {"account_id": "A1", "most_recent_subject": "Hi", "total": 2, "unread": 1},
        {"account_id": "A2", "most_recent_subject": None, "total": 0, "unread": 0}]
    assert [s["account_id"] for s in json.loads(rt.mail_inbox(["me@home.example"]))["summaries"]] == ["A2"]
    assert rt.mail_send(json.dumps(MAIL_REQUEST)) == (
        '{"available":true,"backend":"mail_app","message_id":"M-1","reason":null,"sent":true}')
    sent = [line for line in logged(home, "osascript") if line.get("op") == "send"]
    assert [r["address"] for r in sent[0]["element"]["toRecipients"]] == ["ann@x.example"]
    assert runs(home)[:3] == [["-l", "JavaScript", "-", "accounts"], ["-l", "JavaScript", "-", "inbox"],
                              ["-l", "JavaScript", "-", "inbox", "me@home.example"]]
    # The request reaches the program as one argument, written again in its own order.
    assert json.loads(runs(home)[3][4]) == MAIL_REQUEST
    assert kiv_runtime.KivRuntime.mail_inbox.__text_signature__ == "($self, account_ids=None)"
    assert kiv_runtime.KivRuntime.mail_send.__text_signature__ == "($self, send_request_json)"


def test_mail_refusals_run_nothing(home, rt):
    no_one = dict(MAIL_REQUEST, to=[], cc=[" "])
    assert json.loads(rt.mail_send(json.dumps(no_one))) == {
        "available": True, "backend": "mail_app", "message_id": None, "reason": "no recipients", "sent": False}
    for bad, message in [("{", "parse SendRequest: EOF while parsing an object at line 1 column 1"),
                         (json.dumps(dict(MAIL_REQUEST, draft_only="yes")),
                          'parse SendRequest: invalid type: string "yes", expected a boolean')]:
        with pytest.raises(RuntimeError) as raised:
            rt.mail_send(bad)
        error = json.loads(str(raised.value))
        assert error["code"] == "parse"
        assert error["message"].startswith(message)
    with pytest.raises(RuntimeError, match='"code":"parse","message":"parse Messages SendRequest: missing field'):
        rt.messages_send('{"body": "hi"}')
    with pytest.raises(TypeError):
        rt.mail_inbox("A1")
    assert runs(home) == []


def test_mail_failures_and_the_accounts_fallback(home, rt, monkeypatch):
    set_apps(home, monkeypatch, {})
    set_accounts(home, monkeypatch, [
        {"id": "G1", "provider": "google", "label": "Gmail", "identifier": "me@gmail.example",
         "capabilities": ["mail"], "authenticated": True},
        {"id": "C1", "provider": "caldav", "label": "Cal", "identifier": None, "capabilities": ["calendar"],
         "authenticated": True}])
    assert rt.mail_accounts() == (
        '{"accounts":[{"address":"me@gmail.example","display_name":"Gmail","id":"G1","provider_hint":"google"}],'
        '"available":true,"backend":"internet_accounts","reason":null}')
    (home / "script.json").write_text(json.dumps({"exit": 1, "stderr_base64": "Ym9vbQ=="}))
    monkeypatch.delenv("KIV_OSASCRIPT_FIXTURE")
    monkeypatch.setenv("KIV_OSASCRIPT_SCRIPT", str(home / "script.json"))
    for call in (rt.mail_accounts, rt.mail_inbox, lambda: rt.mail_send(json.dumps(MAIL_REQUEST))):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert json.loads(str(raised.value)) == {
            "code": "backend", "message": "integration backend error: osascript failed: boom"}
    assert len(logged(home, "swift")) == 1


def test_messages_methods(home, rt):
    assert rt.messages_services() == (
        '{"available":true,"backend":"messages_app","reason":null,"services":'
        '[{"enabled":true,"id":"S1","name":"iMessage","service_type":"iMessage"}]}')
    assert rt.messages_chats() == ('{"available":true,"backend":"messages_app","chats":'
                                   '[{"id":"c1","name":"Family","participants":["+1555"]}],"reason":null}')
    assert rt.messages_send('{"recipient": "Ann", "body": "hello", "service_id": null}') == (
        '{"available":true,"backend":"messages_app","reason":null,"sent":true}')
    assert json.loads(rt.messages_send('{"recipient": "Ann", "body": "hello", "service_id": "SMS"}')) == {
        "available": False, "backend": "messages_app", "reason": "service not found: SMS", "sent": False}
    sends = [line for line in logged(home, "osascript") if line.get("op") == "send"]
    assert [(s["element"], s["options"]["to"]["id"]) for s in sends] == [("hello", "p1")]
    assert runs(home)[1] == ["-l", "JavaScript", "-", "chats", "50"]
    assert runs(home)[2][4] == '{"recipient":"Ann","body":"hello","service_id":null}'
    assert kiv_runtime.KivRuntime.messages_chats.__text_signature__ == "($self, limit=50)"


def write_chat_db(home, chats):
    """chats: (guid, display_name, chat_identifier, last_read, [handle ids])"""
    path = home / "Library" / "Messages" / "chat.db"
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        path.unlink()
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, display_name TEXT, chat_identifier TEXT,
                           last_read_message_timestamp INTEGER);
        CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT);
        CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);""")
    for guid, display, identifier, last_read, handles in chats:
        row = db.execute("INSERT INTO chat (guid, display_name, chat_identifier, last_read_message_timestamp) "
                         "VALUES (?, ?, ?, ?)", (guid, display, identifier, last_read)).lastrowid
        for handle in handles:
            h = db.execute("INSERT INTO handle (id) VALUES (?)", (handle,)).lastrowid
            db.execute("INSERT INTO chat_handle_join VALUES (?, ?)", (row, h))
    db.commit()
    db.close()
    return path


def test_chats_from_the_database_when_messages_cannot_be_read(home, rt, monkeypatch):
    set_apps(home, monkeypatch, {})
    write_chat_db(home, [
        ("g-old", "Old", "old-id", 10, ["+1"]),
        ("g-new", "", "+1555", 30, ["+1555", "", "bob@x.example"]),
        ("g-tie-1", None, "tie-1", 20, []),
        ("g-tie-2", "Tie", "tie-2", 20, ["a, b"]),
    ])
    listing = json.loads(rt.messages_chats())
    assert listing["available"] is True and listing["backend"] == "messages_chat_db" and listing["reason"] is None
    # Most recently read first, ties by newer row; the name falls back to the identifier; the
    # participants are split at ", " with empty pieces left out (a handle holding ", " too).
    assert listing["chats"] == [
        {"id": "g-new", "name": "+1555", "participants": ["+1555", "bob@x.example"]},
        {"id": "g-tie-2", "name": "Tie", "participants": ["a", "b"]},
        {"id": "g-tie-1", "name": "tie-1", "participants": []},
        {"id": "g-old", "name": "Old", "participants": ["+1"]}]
    assert [c["id"] for c in json.loads(rt.messages_chats(limit=2))["chats"]] == ["g-new", "g-tie-2"]
    sqlite_runs = len(runs(home))
    # A limit past 32 bits reaches the program as it is; the query then takes 50.
    write_chat_db(home, [("g%d" % i, "n", "i", i, []) for i in range(60)])
    assert len(json.loads(rt.messages_chats(2**32))["chats"]) == 50
    assert runs(home)[sqlite_runs] == ["-l", "JavaScript", "-", "chats", "4294967296"]


def test_chat_database_failures(home, rt, monkeypatch):
    set_apps(home, monkeypatch, {})
    db = home / "Library" / "Messages" / "chat.db"
    listing = json.loads(rt.messages_chats())
    assert listing["available"] is False and listing["backend"] == "messages_chat_db"
    assert listing["reason"] == ('Error: Application can\'t be found.; Messages chat database fallback failed: '
                                 'Error: unable to open database "%s": unable to open database file' % db)
    # The database is only read: none is left where there was none.
    assert not db.exists()
    # sqlite3 prints nothing for no rows: that is not the rows' JSON.
    write_chat_db(home, [])
    with pytest.raises(RuntimeError) as raised:
        rt.messages_chats()
    assert json.loads(str(raised.value)) == {
        "code": "backend",
        "message": "integration backend error: messages sqlite json: EOF while parsing a value at line 1 column 0"}
    monkeypatch.setenv("KIV_SQLITE3_BIN", str(home / "no-sqlite3"))
    with pytest.raises(RuntimeError, match="messages sqlite: No such file or directory"):
        rt.messages_chats()
    monkeypatch.delenv("HOME")
    assert json.loads(rt.messages_chats()) == {"available": False, "backend": "messages_chat_db", "chats": [],
                                               "reason": "HOME is not set"}


def test_bookmarks_files_and_keychain(home, rt, monkeypatch):
    safari = home / "Library" / "Safari"
    safari.mkdir(parents=True)
    tree = {"Children": [{"Title": "BookmarksBar", "Children": [
        {"URLString": "https://a.example", "URIDictionary": {"title": "A"}},
        {"URLString": "https://b.example", "Title": "B"}]}]}
    tree["Children"] += [{"URLString": "https://x%d.example" % i} for i in range(120)]
    (safari / "Bookmarks.plist").write_bytes(plistlib.dumps(tree, fmt=plistlib.FMT_BINARY))
    listing = json.loads(rt.bookmarks_list())
    assert len(listing["bookmarks"]) == 100
    assert listing["bookmarks"][:3] == [
        {"source": "safari", "title": "A", "url": "https://a.example"},
        {"source": "safari", "title": "B", "url": "https://b.example"},
        {"source": "safari", "title": "https://x0.example", "url": "https://x0.example"}]
    assert json.loads(rt.bookmarks_list(0)) == {"available": True, "backend": "safari_bookmarks", "bookmarks": [],
                                                "reason": None}
    assert kiv_runtime.KivRuntime.bookmarks_list.__text_signature__ == "($self, limit=100)"

    (home / "Desktop").mkdir()
    os.symlink(home / "gone", home / "Documents")
    locations = json.loads(rt.files_locations())
    assert locations["available"] is True
    assert [(l["id"], l["path"], l["exists"]) for l in locations["locations"]] == [
        ("icloud_drive", str(home / "Library" / "Mobile Documents" / "com~apple~CloudDocs"), False),
        ("desktop", str(home / "Desktop"), True),
        ("documents", str(home / "Documents"), False)]

    assert rt.keychain_status() == '{"available":true,"backend":"keychain","reason":null}'
    monkeypatch.setenv("KIV_SECURITY_STAND_IN_MODE", "fail")
    assert json.loads(rt.keychain_status())["reason"].startswith("platform failure: ")

    monkeypatch.delenv("HOME")
    for call, key in ((rt.bookmarks_list, "bookmarks"), (rt.files_locations, "locations")):
        answer = json.loads(call())
        assert (answer["available"], answer["reason"], answer[key]) == (False, "HOME is not set", [])


@pytest.mark.skipif(sys.platform == "darwin", reason="the tools are found on PATH on macOS")
def test_linux_answers(home, rt, monkeypatch):
    for tool in ("osascript", "swift", "plutil", "security", "sqlite3"):
        monkeypatch.delenv("KIV_%s_BIN" % tool.upper())
    only_on_macos = "backend not available: %s is available only on macOS"
    assert json.loads(rt.mail_accounts()) == {"accounts": [], "available": False, "backend": "mail_app",
                                              "reason": only_on_macos % "Mail"}
    assert json.loads(rt.mail_inbox())["reason"] == only_on_macos % "Mail"
    assert json.loads(rt.mail_send(json.dumps(MAIL_REQUEST))) == {
        "available": False, "backend": "mail_app", "message_id": None, "reason": only_on_macos % "Mail",
        "sent": False}
    assert json.loads(rt.messages_services())["reason"] == only_on_macos % "Messages"
    assert json.loads(rt.messages_chats()) == {"available": False, "backend": "messages_app", "chats": [],
                                               "reason": only_on_macos % "Messages"}
    assert json.loads(rt.messages_send('{"recipient":"a","body":"b"}'))["sent"] is False
    assert json.loads(rt.bookmarks_list()) == {"available": False, "backend": "safari_bookmarks", "bookmarks": [],
                                               "reason": only_on_macos % "Safari"}
    assert json.loads(rt.keychain_status()) == {"available": False, "backend": "keychain",
                                                "reason": "the macOS keychain is available only on macOS"}
    assert json.loads(rt.files_locations())["reason"] == "No standard macOS file locations found."
    assert logged(home, "osascript") == [] and logged(home, "swift") == [] and logged(home, "plutil") == []
