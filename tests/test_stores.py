import multiprocessing
import os
import signal
import socket
import threading
import time
import uuid

import pytest
from optional_modules import importable

import vorlane
from vorlane import Checkpoint

vorlane_stores = pytest.importorskip("vorlane_stores")
from vorlane_stores import PostgresStorage, SqliteStorage  # noqa: E402

FIELDS = ("chain_id", "indexer_id", "block_number", "block_hash", "updated_at")
MAX_U64 = 2**64 - 1


def fields(cp):
    return tuple(getattr(cp, f) for f in FIELDS)


class Target:
    """Where a storage lives: enough to open it again, in this process or another."""

    def __init__(self, kind, location, table):
        self.kind, self.location, self.table = kind, location, table

    def open(self):
        cls = SqliteStorage if self.kind == "sqlite" else PostgresStorage
        return cls(self.location, table=self.table)


@pytest.fixture(params=["sqlite", "postgres"])
def target(request, tmp_path):
    table = "t_" + uuid.uuid4().hex[:12]
    if request.param == "sqlite":
        return Target("sqlite", str(tmp_path / "checkpoints.db"), table)
    return Target("postgres", request.getfixturevalue("pg_server").dsn, table)


@pytest.fixture
def storage(target):
    with target.open() as s:
        yield s


def test_module_surface():
    assert vorlane_stores.__all__ == ["SqliteStorage", "PostgresStorage", "SqliteSink", "PostgresSink",
                                      "ArrowBatch"]
    assert vorlane.__all__ == ["Checkpoint", "IndexerConfig", "EventFilter", "InMemoryStorage", "BlockSummary"]
    assert SqliteStorage.__text_signature__ == (
        "(path, *, table='vorlane_checkpoints', synchronous=True, busy_timeout=5.0)")
    assert PostgresStorage.__text_signature__ == "(dsn, *, table='vorlane_checkpoints', timeout=30.0)"
    signatures = {
        "load_checkpoint": "($self, chain_id, indexer_id)",
        "save_checkpoint": "($self, checkpoint)",
        "save_checkpoint_if": "($self, checkpoint, expected_block_number)",
        "delete_checkpoint": "($self, chain_id, indexer_id)",
        "close": "($self)",
    }
    for cls in (SqliteStorage, PostgresStorage):
        assert {n for n in dir(cls) if not n.startswith("_")} == set(signatures)
        for name, signature in signatures.items():
            assert getattr(cls, name).__text_signature__ == signature


EDGES = [
    Checkpoint("1", "main", 0, "0x00", 0),
    Checkpoint("max", "u64", MAX_U64, "0x" + "f" * 64, 2**63 - 1),
    Checkpoint("min", "i64", 2**63, "h", -(2**63)),
    Checkpoint("", "", 1, "", -1),
    Checkpoint("nul\0chain", "\0", 7, "a\0b", 7),
    Checkpoint("chaîne ☃ 𝄞", "índice", 9, "\u200d", 9),
]


def test_checkpoints_round_trip_as_vorlane_checkpoints(storage):
    for cp in EDGES:
        assert storage.save_checkpoint(cp) is None
    for cp in EDGES:
        loaded = storage.load_checkpoint(cp.chain_id, cp.indexer_id)
        assert type(loaded) is Checkpoint and loaded is not cp
        assert fields(loaded) == fields(cp)
    assert storage.load_checkpoint("1", "other") is None
    assert storage.delete_checkpoint("1", "main") is None
    assert storage.load_checkpoint("1", "main") is None


def test_conditional_save(storage):
    first, second = Checkpoint("1", "m", 10, "0xa", 1), Checkpoint("1", "m", 20, "0xb", 2)
    with pytest.raises(RuntimeError) as e:
        storage.save_checkpoint_if(first, 5)
    assert e.value.args == ("Checkpoint mismatch at block 5",)
    storage.save_checkpoint_if(first, None)
    for expected in (None, 11):
        with pytest.raises(RuntimeError, match=r"^Checkpoint mismatch at block 10$"):
            storage.save_checkpoint_if(second, expected)
    storage.save_checkpoint_if(checkpoint=second, expected_block_number=10)
    assert fields(storage.load_checkpoint("1", "m")) == fields(second)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.load_checkpoint(1, "m"), TypeError,
         "argument 'chain_id': 'int' object cannot be converted to 'PyString'"),
        (lambda s: s.delete_checkpoint("1", None), TypeError,
         "argument 'indexer_id': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda s: s.save_checkpoint({"chain_id": "1"}), TypeError,
         "argument 'checkpoint': 'dict' object cannot be converted to 'Checkpoint'"),
        (lambda s: s.save_checkpoint_if(Checkpoint("1", "m", 1, "h"), -1), OverflowError,
         "can't convert negative int to unsigned"),
        (lambda s: s.save_checkpoint_if(Checkpoint("1", "m", 1, "h"), 2**64), OverflowError,
         "int too big to convert"),
        (lambda s: s.save_checkpoint_if(Checkpoint("1", "m", 1, "h")), TypeError,
         "{cls}.save_checkpoint_if() missing 1 required positional argument: 'expected_block_number'"),
        (lambda s: s.load_checkpoint("1", "m", "x"), TypeError,
         "{cls}.load_checkpoint() takes 2 positional arguments but 3 were given"),
    ],
)
def test_argument_errors_follow_vorlane(storage, call, error, message):
    with pytest.raises(error) as e:
        call(storage)
    assert str(e.value) == message.format(cls=type(storage).__name__)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda p: SqliteStorage(p, table="Checkpoints"), ValueError, "argument 'table': invalid table name"),
        (lambda p: SqliteStorage(p, table="a" * 64), ValueError, "argument 'table': invalid table name"),
        (lambda p: SqliteStorage(p, table="1abc"), ValueError, "argument 'table': invalid table name"),
        (lambda p: SqliteStorage(p, table='x"; DROP TABLE y; --'), ValueError, "argument 'table': invalid table name"),
        (lambda p: SqliteStorage(p, table=None), TypeError,
         "argument 'table': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda p: SqliteStorage(p, synchronous=1), TypeError,
         "argument 'synchronous': 'int' object cannot be converted to 'PyBool'"),
        (lambda p: SqliteStorage(5), TypeError, "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda p: SqliteStorage(p, busy_timeout="1"), TypeError,
         "argument 'busy_timeout': 'str' object cannot be converted to 'PyFloat'"),
        (lambda p: SqliteStorage(p, busy_timeout=-1), ValueError,
         "argument 'busy_timeout': expected seconds from 0 to 2147483"),
        (lambda p: SqliteStorage(p, busy_timeout=float("nan")), ValueError,
         "argument 'busy_timeout': expected seconds from 0 to 2147483"),
        (lambda p: SqliteStorage(p, bogus=1), TypeError,
         "SqliteStorage.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda p: SqliteStorage(p, "t"), TypeError,
         "SqliteStorage.__new__() takes 1 positional arguments but 2 were given"),
        (lambda p: PostgresStorage(b"host=x"), TypeError,
         "argument 'dsn': 'bytes' object cannot be converted to 'PyString'"),
        (lambda p: PostgresStorage("host=x", table="No"), ValueError, "argument 'table': invalid table name"),
        (lambda p: PostgresStorage("host=x", timeout="1"), TypeError,
         "argument 'timeout': 'str' object cannot be converted to 'PyFloat'"),
        (lambda p: PostgresStorage("host=x", timeout=0), ValueError,
         "argument 'timeout': expected seconds from 0.001 to 2147483, or None"),
        (lambda p: PostgresStorage("host=x", timeout=float("inf")), ValueError,
         "argument 'timeout': expected seconds from 0.001 to 2147483, or None"),
        (lambda p: PostgresStorage("host=x\0password=y"), ValueError, "argument 'dsn': embedded null character"),
        (lambda p: SqliteStorage(p + "\0.db"), ValueError, "argument 'path': embedded null character"),
    ],
)
def test_constructor_argument_errors(tmp_path, make, error, message):
    with pytest.raises(error) as e:
        make(str(tmp_path / "x.db"))
    assert str(e.value).startswith(message)
    assert not (tmp_path / "x.db").exists()  # refused before anything was opened


def test_sqlite_accepts_path_like_and_shows_it(tmp_path):
    with SqliteStorage(tmp_path / "a.db", table="cp", synchronous=False) as s:
        assert repr(s) == f'SqliteStorage(path="{tmp_path / "a.db"}", table="cp")'
        s.save_checkpoint(Checkpoint("1", "m", 1, "h"))
    assert (tmp_path / "a.db").exists()


def test_close_is_idempotent_and_final(storage):
    name = type(storage).__name__
    storage.close()
    storage.close()
    calls = [
        lambda: storage.load_checkpoint("1", "m"),
        lambda: storage.save_checkpoint(Checkpoint("1", "m", 1, "h")),
        lambda: storage.save_checkpoint_if(Checkpoint("1", "m", 1, "h"), None),
        lambda: storage.delete_checkpoint("1", "m"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.args == (f"{name} is closed",)


def test_storage_failures_at_construction(tmp_path, pg_server):
    with pytest.raises(RuntimeError, match=r"^Storage error: .*missing/dir/x\.db"):
        SqliteStorage(str(tmp_path / "missing" / "dir" / "x.db"))
    with pytest.raises(RuntimeError, match=r"^Storage error: ") as e:
        PostgresStorage("postgresql://someone:s3cret-pw@127.0.0.1:1/db?connect_timeout=5")
    assert "s3cret-pw" not in str(e.value)
    with pytest.raises(RuntimeError, match=r"^Storage error: ") as e:
        PostgresStorage("host=/nonexistent password=s3cret-pw user=x")
    assert "s3cret-pw" not in str(e.value)
    with PostgresStorage(pg_server.dsn + " password=s3cret-pw") as s:
        assert "s3cret-pw" not in repr(s) and repr(s).startswith('PostgresStorage(dsn="')


@pytest.mark.parametrize(
    "timeout, connect_timeout, message",
    [
        (None, 2, "Storage error: connection timed out after 2 s (connect_timeout)"),
        (1.5, 10, "Storage error: timed out after 1.5 s waiting for the server"),
    ],
)
def test_postgres_connect_ends_at_the_stricter_limit(timeout, connect_timeout, message):
    with socket.socket() as listener:  # takes the connection, never answers it
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        start = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            PostgresStorage(f"host=127.0.0.1 port={port} sslmode=disable gssencmode=disable "
                            f"connect_timeout={connect_timeout}", timeout=timeout)
        assert e.value.args == (message,)
        limit = min(connect_timeout, timeout or connect_timeout)
        assert limit * 0.9 < time.monotonic() - start < limit * 3


@pytest.mark.parametrize("table", ["pg_class", "pg_type", "pg_settings", "pg_checkpoints"])
def test_postgres_refuses_catalog_names_before_any_sql(pg_server, table):
    psycopg = importable("psycopg")
    with pytest.raises(ValueError) as e:
        PostgresStorage(pg_server.dsn, table=table)
    assert e.value.args == ("argument 'table': invalid table name: names starting with pg_ are "
                            "reserved for PostgreSQL's system catalogs",)
    with psycopg.connect(pg_server.dsn) as db:
        outside_catalog = db.execute(
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relname = %s AND n.nspname <> 'pg_catalog'", (table,)).fetchone()
    assert outside_catalog == (0,)


def test_sqlite_wrong_shape_table_is_refused_untouched(tmp_path):
    sqlite3 = importable("sqlite3")
    path = tmp_path / "x.db"
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE vorlane_checkpoints (id INTEGER PRIMARY KEY, note TEXT)")
        db.execute("INSERT INTO vorlane_checkpoints (note) VALUES ('keep me')")
    with pytest.raises(RuntimeError, match=r'^Storage error: .*"vorlane_checkpoints"'):
        SqliteStorage(str(path))
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT note FROM vorlane_checkpoints").fetchall() == [("keep me",)]


def _save_then_die(target, cp):
    storage = target.open()
    storage.save_checkpoint(cp)
    os.kill(os.getpid(), signal.SIGKILL)


def test_acknowledged_save_survives_kill(target):
    cp = Checkpoint("1", "killed", MAX_U64, "0xdead", 1234)
    child = multiprocessing.get_context("fork").Process(target=_save_then_die, args=(target, cp))
    child.start()
    child.join(60)
    assert child.exitcode == -signal.SIGKILL
    with target.open() as s:
        assert fields(s.load_checkpoint("1", "killed")) == fields(cp)


def _writer(target, worker, rounds, barrier, results):
    storage = target.open()
    barrier.wait()
    torn, won = 0, 0
    for n in range(rounds):
        storage.save_checkpoint(Checkpoint("shared", "pair", n, f"{worker}:{n}", worker * 10**6 + n))
        storage.save_checkpoint(Checkpoint("own", str(worker), n, f"{worker}:{n}", n))
        got = storage.load_checkpoint("shared", "pair")
        w, seen = got.block_hash.split(":")
        torn += got.block_number != int(seen) or got.updated_at != int(w) * 10**6 + int(seen)
        try:  # one race per round: exactly one process may create the pair
            storage.save_checkpoint_if(Checkpoint("race", str(n), worker, "x", 0), None)
            won += 1
        except RuntimeError as e:
            assert str(e).startswith("Checkpoint mismatch at block ")
    results.put((worker, torn, won, fields(storage.load_checkpoint("own", str(worker)))))


def test_processes_share_one_store(target):
    ctx = multiprocessing.get_context("fork")
    workers, rounds = 3, 40
    barrier, results = ctx.Barrier(workers), ctx.Queue()
    procs = [ctx.Process(target=_writer, args=(target, w, rounds, barrier, results)) for w in range(workers)]
    for p in procs:
        p.start()
    outcome = [results.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(30)
        assert p.exitcode == 0
    assert sum(torn for _, torn, _, _ in outcome) == 0
    assert sum(won for _, _, won, _ in outcome) == rounds
    for worker, _, _, own in outcome:
        assert own == ("own", str(worker), rounds - 1, f"{worker}:{rounds - 1}", rounds - 1)
    with target.open() as s:
        winners = {s.load_checkpoint("race", str(n)).block_number for n in range(rounds)}
        assert winners <= set(range(workers))


def test_threads_share_one_store_and_run_while_it_waits(target, storage):
    def hammer(worker):
        for n in range(50):
            storage.save_checkpoint(Checkpoint("t", str(worker), n, "h", n))
            assert storage.load_checkpoint("t", str(worker)).block_number == n

    threads = [threading.Thread(target=hammer, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # A save that waits on another connection's lock lets other threads run.
    storage.save_checkpoint(Checkpoint("lock", "me", 1, "h", 1))
    release, ticks = _hold_write_lock(target), []
    saver = threading.Thread(target=storage.save_checkpoint, args=(Checkpoint("lock", "me", 2, "h", 2),))
    saver.start()
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        ticks.append(saver.is_alive())
    release()
    saver.join(30)
    assert len(ticks) > 1000 and all(ticks)  # this thread kept running while the save waited
    assert storage.load_checkpoint("lock", "me").block_number == 2


def test_sqlite_busy_timeout_bounds_the_wait(tmp_path):
    target = Target("sqlite", str(tmp_path / "x.db"), "vorlane_checkpoints")
    SqliteStorage(target.location).close()
    release = _hold_write_lock(target)
    try:
        with SqliteStorage(target.location, busy_timeout=0.05) as s:
            start = time.monotonic()
            with pytest.raises(RuntimeError, match=r"^Storage error: database is locked"):
                s.save_checkpoint(Checkpoint("1", "m", 1, "h"))
            assert time.monotonic() - start < 2
    finally:
        release()


def _hold_write_lock(target):
    """Locks the pair ('lock', 'me') from a second connection; returns the release."""
    if target.kind == "sqlite":
        db = importable("sqlite3").connect(target.location, isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        return lambda: (db.execute("COMMIT"), db.close())
    db = importable("psycopg").connect(target.location)
    db.execute(f'SELECT 1 FROM "{target.table}" FOR UPDATE')
    return lambda: (db.commit(), db.close())


def test_postgres_restart_fails_one_call_then_recovers(pg_server):
    with PostgresStorage(pg_server.dsn, table="t_restart") as s:
        s.save_checkpoint(Checkpoint("1", "m", 1, "h", 1))
        pg_server.restart()
        outcomes = []
        for n in range(2, 5):
            try:
                s.save_checkpoint(Checkpoint("1", "m", n, "h", n))
                outcomes.append("ok")
            except RuntimeError as e:
                assert str(e).startswith("Storage error: ")
                outcomes.append("failed")
        assert outcomes in (["ok"] * 3, ["failed", "ok", "ok"])
        assert s.load_checkpoint("1", "m").block_number == 4


def test_fork_child_uses_its_own_connection(target, storage):
    storage.save_checkpoint(Checkpoint("fork", "parent", 1, "h", 1))
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: use its copy of the store before and after the parent closes
        code = 1
        try:
            if storage.load_checkpoint("fork", "parent").block_number == 1:
                storage.save_checkpoint(Checkpoint("fork", "child", 2, "h", 2))
                os.write(ready_w, b"x")
                os.read(go_r, 1)
                storage.save_checkpoint(Checkpoint("fork", "child", 3, "h", 3))
                storage.close()
                code = 0
        finally:
            os._exit(code)
    os.read(ready_r, 1)
    # The parent's connection is untouched by the child's, and closing it
    # keeps what the child commits.
    assert storage.load_checkpoint("fork", "child").block_number == 2
    storage.save_checkpoint(Checkpoint("fork", "parent", 4, "h", 4))
    storage.close()
    os.write(go_w, b"x")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    with target.open() as again:
        assert [again.load_checkpoint("fork", w).block_number for w in ("parent", "child")] == [4, 3]
