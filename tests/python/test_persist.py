"""Saving a run and resuming it: save/load of Grid, PayoffTable and Generator, run files of
several named objects, the documented layout, refusal of damaged and forged files, OSError for
failed writes (the old file intact), and a resumed run that matches an uninterrupted one."""

import copy
import ctypes
import errno
import os
import pathlib
import pickle
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qelt


def _xxh3():
    """XXH3-64 (seed 0) from Debian's libxxhash, the save file's checksum, or None."""
    try:
        lib = ctypes.CDLL("libxxhash.so.0")
    except OSError:
        return None
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lambda data: lib.XXH3_64bits(data, len(data))


XXH3 = _xxh3()
needs_xxh3 = pytest.mark.skipif(XXH3 is None, reason="libxxhash.so.0 (libxxhash0) not found")


def save_file(entries):
    """A save file written from its documented layout: entries are (name, type, payload)."""
    body = b""
    for name, kind, payload in entries:
        name, kind = name.encode(), kind.encode()
        body += struct.pack("<IIQ", len(name), len(kind), len(payload)) + name + kind + payload
    header = b"QELTSAVE" + struct.pack("<IIQ", 1, len(entries), 32 + len(body) + 8)
    content = header + struct.pack("<Q", XXH3(header)) + body
    return content + struct.pack("<Q", XXH3(content))


def archive():
    grid = qelt.Grid(10)
    grid.add([1, 3, 4], [0.5, -0.0, 2.5],
             [[0.5, 0.5, 0.5, 0.5], [-0.5, 1.5, 0.0, 0.99], [0.5, 0.5, 0.5, 0.5]])
    grid.try_place(2, float("nan"), 0.1, 0.2, 0.3, 0.4)  # a NaN elite keeps its bits too
    return grid


def league():
    table = qelt.PayoffTable(3)
    table.record(0, 2, 5, 1, 2)
    table.record(1, 0, 0, 2**62)
    table.retire(1)
    return table


def same_table(a, b):
    return (len(a) == len(b) and np.array_equal(a.active_players(), b.active_players())
            and all(np.array_equal(x, y) for x, y in zip(a.counts(), b.counts())))


def draws(rng, n=20):
    return [rng.next() for _ in range(n)]


def test_each_object_saves_and_loads_back_exactly(tmp_path):
    grid, table, rng = archive(), league(), qelt.Generator(7)
    rng.below(1000)
    grid.save(tmp_path / "grid.qelt")
    table.save(str(tmp_path / "table.qelt"))
    rng.save(os.fsencode(tmp_path / "rng.qelt"))  # str, bytes and path-like paths alike
    assert qelt.Grid.load(tmp_path / "grid.qelt") == grid
    assert same_table(qelt.PayoffTable.load(tmp_path / "table.qelt"), table)
    back = qelt.Generator.load(tmp_path / "rng.qelt")
    assert back == rng and draws(back) == draws(rng)
    assert sorted(os.listdir(tmp_path)) == ["grid.qelt", "rng.qelt", "table.qelt"]


def test_a_grid_file_of_to_bytes_still_loads(tmp_path):
    (tmp_path / "old.bin").write_bytes(archive().to_bytes())
    assert qelt.Grid.load(tmp_path / "old.bin") == archive()


ARRAYS = [
    np.array([True, False, True]),
    np.arange(-5, 5, dtype=np.int8),
    np.arange(12, dtype=np.uint16).reshape(3, 4),
    np.array([-(2**63), 2**63 - 1], dtype=np.int64),
    np.array([2**64 - 1], dtype=np.uint64),
    np.array([1.5, np.nan, -0.0, np.inf], dtype=np.float16),
    np.array([1e-45, np.nan], dtype=np.float32),
    np.array([[5e-324, -np.inf]], dtype=np.float64),
    np.array([1 + 2j, np.nan], dtype=np.complex64),
    np.array([1 - 2j], dtype=np.complex128),
    np.arange(6, dtype=">i4"),  # big-endian stays big-endian
    np.array([b"ab", b"", b"\x00x"], dtype="S2"),
    np.array(["é", "𝄞x", ""]),
    np.array(3.25),  # 0-d
    np.zeros((0, 7)),
    np.asfortranarray(np.arange(6.0).reshape(2, 3)),  # comes back C-ordered, same values
]


def test_a_run_file_holds_objects_arrays_and_plain_values(tmp_path):
    boxed = qelt.Grid(bins=(3, 5, 7, 2), ranges=[(-1, 1), (0, 100), (10, 20), (0, 1e300)],
                      outside="refuse")
    boxed.add([4], [0.25], [[0.0, 50.0, 15.0, 1.0]])
    values = dict(grid=archive(), table=league(), rng=qelt.Generator(3), generation=12,
                  boxed=boxed,
                  big=-(2**100), lr=0.125, nan=float("nan"), name="run é", flag=False,
                  blob=b"\x00\xff", nothing=None, np_int=np.int32(-7), np_float=np.float32(0.5),
                  np_bool=np.bool_(True),
                  **{f"a{i}": a for i, a in enumerate(ARRAYS)})
    qelt.save_run(tmp_path / "run.qelt", **values)
    run = qelt.load_run(tmp_path / "run.qelt")
    assert list(run) == list(values)
    assert run["grid"] == values["grid"]
    assert run["boxed"] == boxed and run["boxed"].bins == (3, 5, 7, 2)
    assert same_table(run["table"], values["table"])
    assert run["rng"] == values["rng"]
    plain = {k: run[k] for k in ("generation", "big", "lr", "name", "flag", "blob", "nothing")}
    assert plain == dict(generation=12, big=-(2**100), lr=0.125, name="run é", flag=False,
                         blob=b"\x00\xff", nothing=None)
    assert type(run["flag"]) is bool and type(run["generation"]) is int
    assert np.isnan(run["nan"])
    # numpy scalars come back as the Python value.
    assert (run["np_int"], run["np_float"], run["np_bool"]) == (-7, 0.5, True)
    assert type(run["np_bool"]) is bool
    for i, a in enumerate(ARRAYS):
        b = run[f"a{i}"]
        assert b.dtype == a.dtype and b.shape == a.shape and b.flags.c_contiguous
        assert np.ascontiguousarray(a).tobytes() == b.tobytes()
    # Two grids in a run: Grid.load asks for the run to be read as one.
    with pytest.raises(ValueError, match=r"holds 2 qelt.Grid entries \('grid', 'boxed'\)"):
        qelt.Grid.load(tmp_path / "run.qelt")
    qelt.save_run(tmp_path / "one.qelt", grid=boxed, generation=1)
    assert qelt.Grid.load(tmp_path / "one.qelt") == boxed


# Every int at the edges of a byte: 0, ±2**k and ±2**k ± 1 for k a multiple of 8 and one below
# it (127, 128, 255, 256, ..., 2**63 - 1, -2**63, 2**64), up to 2**136.
EDGE_INTS = sorted({s * (2**k + d) for k in range(0, 137) if k % 8 in (0, 7)
                    for d in (-1, 0, 1) for s in (1, -1)} | {0})


def test_an_int_at_every_byte_boundary_loads_back_as_itself(tmp_path):
    assert {0, 127, -127, 128, -128, 255, -255, 256, -256, 2**63 - 1, -2**63, 2**64} <= set(EDGE_INTS)
    values = {f"n{k}": v for k, v in enumerate(EDGE_INTS)}
    qelt.save_run(tmp_path / "ints.qelt", **values)
    assert qelt.load_run(tmp_path / "ints.qelt") == values
    for v in (0, 200, -129, 2**64):  # one at a time, each the file's only entry
        qelt.save_run(tmp_path / "one.qelt", n=v)
        assert qelt.load_run(tmp_path / "one.qelt") == dict(n=v)
    # numpy's integers at the ends of their ranges come back as the Python int.
    scalars = [np.int8(-128), np.int8(127), np.uint8(255), np.int16(-2**15), np.uint16(2**16 - 1),
               np.int64(-2**63), np.int64(2**63 - 1), np.uint64(2**64 - 1), np.uint64(0)]
    qelt.save_run(tmp_path / "np.qelt", **{f"n{k}": v for k, v in enumerate(scalars)})
    back = qelt.load_run(tmp_path / "np.qelt")
    assert [type(v) for v in back.values()] == [int] * len(scalars)
    assert list(back.values()) == [int(v) for v in scalars]


@needs_xxh3
def test_the_file_is_the_documented_layout(tmp_path):
    grid = archive()
    qelt.save_run(tmp_path / "run.qelt", grid=grid, generation=300, lr=0.5, note="hi", done=True,
                  nothing=None)
    assert (tmp_path / "run.qelt").read_bytes() == save_file([
        ("grid", "qelt.Grid", grid.to_bytes()),
        ("generation", "int", (300).to_bytes(2, "little", signed=True)),
        ("lr", "float", struct.pack("<d", 0.5)),
        ("note", "str", b"hi"),
        ("done", "bool", b"\x01"),
        ("nothing", "none", b""),
    ])
    # The table's entry is its byte form: magic, version, N, the active marks, the played
    # pairs (i, j, i's wins, j's wins, draws) ascending, and its own checksum.
    table = league()
    table.save(tmp_path / "table.qelt")
    form = (b"QELTPTAB" + struct.pack("<IQ", 1, 3) + b"\x01\x00\x01" + struct.pack("<Q", 2)
            + struct.pack("<5q", 0, 1, 2**62, 0, 0) + struct.pack("<5q", 0, 2, 5, 1, 2))
    form += struct.pack("<Q", XXH3(form))
    assert (tmp_path / "table.qelt").read_bytes() == save_file(
        [("table", "qelt.PayoffTable", form)])
    rng = qelt.Generator(5)
    rng.save(tmp_path / "rng.qelt")
    state = rng.__getstate__()
    assert (tmp_path / "rng.qelt").read_bytes() == save_file(
        [("rng", "qelt.Generator", b"QELTPRNG" + struct.pack("<I4Q", 1, *state))])


@pytest.mark.parametrize("value, error, pattern", [
    ([1, 2], TypeError, r"^save_run\(\): history must be a Grid, .* not list$"),
    (np.array([object()]), TypeError, r"history: a numpy array of dtype object cannot be saved"),
    (np.zeros(2, dtype=[("a", "i4")]), TypeError, r"history: a numpy array of dtype"),
    (np.array(["2026-01-01"], dtype="datetime64[D]"), TypeError, r"history: a numpy array"),
    (np.ma.masked_array([1, 2], mask=[0, 1]), TypeError, r"history must be a Grid"),
    ("\udc80", ValueError, r"history: the string cannot be written as UTF-8"),
])
def test_values_a_run_file_cannot_hold_are_refused_and_nothing_is_written(tmp_path, value, error,
                                                                          pattern):
    qelt.save_run(tmp_path / "run.qelt", generation=1)
    before = (tmp_path / "run.qelt").read_bytes()
    with pytest.raises(error, match=pattern):
        qelt.save_run(tmp_path / "run.qelt", generation=2, history=value)
    assert (tmp_path / "run.qelt").read_bytes() == before
    assert os.listdir(tmp_path) == ["run.qelt"]


def _array(dtype, shape, data):
    text = dtype.encode()
    return (struct.pack("<I", len(text)) + text + struct.pack("<I", len(shape))
            + b"".join(struct.pack("<Q", d) for d in shape) + data)


FORGED = [
    ("numpy.ndarray", _array("|O8", (1,), bytes(8)), "the dtype at payload offset 4"),
    ("numpy.ndarray", _array("|V8", (1,), bytes(8)), "the dtype"),
    ("numpy.ndarray", _array("<f3", (1,), bytes(3)), "the dtype"),
    ("numpy.ndarray", _array("|b1", (3,), b"\x00\x02\x01"), "byte other than 0 and 1 at payload offset 20"),
    ("numpy.ndarray", _array("<f8", (2**40, 2**40), b""), "larger than any file"),
    ("numpy.ndarray", _array("<f8", (1,) * 33, bytes(8)), "33 dimensions"),
    ("numpy.ndarray", _array("<f8", (3,), bytes(16)), "takes 24 bytes of items"),
    ("numpy.ndarray", _array("<U1", (1,), struct.pack("<I", 0x110000)), "past U+10FFFF"),
    ("numpy.ndarray", b"\xff\xff\xff\xff", "runs past the payload"),
    ("int", b"", "at least one byte"),
    ("float", b"1234567", "8 bytes"),
    ("bool", b"\x02", "one byte, 0 or 1"),
    ("str", b"\xc3", "not valid UTF-8"),
    ("none", b"x", "no payload"),
    ("qelt.Grid", b"QELTGRID", "truncated"),
    ("qelt.Generator", b"QELTPRNG" + struct.pack("<I4Q", 1, 0, 0, 0, 0), "all-zero state"),
    ("qelt.PayoffTable", b"QELTPTAB" + struct.pack("<IQ", 1, 3), "truncated"),
    ("qelt.PayoffTable", struct.pack("<Q", 3), "wrong magic"),
    ("pickle", b"cos\nsystem\n(S'true'\ntR.", "a type this build does not read"),
]


@needs_xxh3
@pytest.mark.parametrize("kind, payload, pattern", FORGED, ids=[f[2][:24] for f in FORGED])
def test_a_forged_entry_is_refused_naming_the_entry_and_its_offset(tmp_path, kind, payload,
                                                                   pattern):
    # The checksums match: only the payload's own checks stand between it and the caller.
    (tmp_path / "run.qelt").write_bytes(save_file([("n", "int", b"\x01"), ("x", kind, payload)]))
    with pytest.raises(ValueError) as raised:
        qelt.load_run(tmp_path / "run.qelt")
    message = str(raised.value)
    assert f"entry 'x' at offset 53 ({kind})" in message
    assert pattern in message


def test_every_bit_flip_and_truncation_of_a_saved_file_is_refused(tmp_path):
    path = tmp_path / "run.qelt"
    qelt.save_run(path, rng=qelt.Generator(1), n=3)
    good = path.read_bytes()
    assert len(good) < 200
    def refusal(data):
        path.write_bytes(data)
        try:
            qelt.load_run(path)
        except ValueError as e:
            return str(e)
        return None

    for i in range(len(good)):
        for bit in range(8):
            bad = bytearray(good)
            bad[i] ^= 1 << bit
            message = refusal(bytes(bad))
            assert message is not None and "offset" in message, (i, bit, message)
    for n in range(len(good)):
        message = refusal(good[:n])
        assert message is not None and f"truncated at offset {n}" in message, (n, message)
    path.write_bytes(b"\x80\x04\x95 a pickle, not a save file")
    with pytest.raises(ValueError, match=r"not a save file: .* \(offset 0\)"):
        qelt.Generator.load(path)


def test_the_generator_pickles_by_every_protocol_and_copies_with_its_whole_state():
    rng = qelt.Generator(2**64 - 1)
    rng.permutation(17)
    copies = [pickle.loads(pickle.dumps(rng, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.copy(rng), copy.deepcopy(rng)]
    want = draws(copy.copy(rng))
    for c in copies:
        assert c is not rng and c == rng
        assert draws(c) == want
    assert rng != qelt.Generator(1) and rng != 3 and not (rng == None)  # noqa: E711


@pytest.mark.parametrize("state, error", [
    ((0, 0, 0, 0), ValueError),
    ((1, 2, 3), TypeError),
    ((1, 2, 3, -1), OverflowError),
    ((1, 2, 3, 2**64), OverflowError),
    ((1, 2, 3, 4.0), TypeError),
])
def test_a_forged_generator_state_is_refused(state, error):
    rng = qelt.Generator.__new__(qelt.Generator)
    with pytest.raises(error, match="^Generator"):
        rng.__setstate__(state)


def test_a_failed_write_raises_oserror_naming_the_path(tmp_path):
    grid = archive()
    missing = tmp_path / "no" / "run.qelt"
    with pytest.raises(FileNotFoundError) as raised:
        grid.save(missing)
    assert raised.value.filename == str(missing) and raised.value.errno == errno.ENOENT
    assert "Grid.save(): creating the temporary file" in str(raised.value)
    with pytest.raises(IsADirectoryError):
        qelt.save_run(tmp_path, grid=grid)
    with pytest.raises(FileNotFoundError):
        qelt.load_run(tmp_path / "absent.qelt")
    with pytest.raises(IsADirectoryError):
        qelt.Grid.load(tmp_path)
    with pytest.raises(TypeError, match=r"^Grid.load\(\): path must be a str, bytes or os.PathLike"):
        qelt.Grid.load(3)
    with pytest.raises(ValueError, match="NUL"):
        grid.save("a\0b")
    assert os.listdir(tmp_path) == []


SAVES = [
    ("save_run", lambda path: qelt.save_run(path, generation=1)),
    ("Grid.save", lambda path: archive().save(path)),
    ("PayoffTable.save", lambda path: league().save(path)),
    ("Generator.save", lambda path: qelt.Generator(1).save(path)),
]


@pytest.mark.parametrize("call, save", SAVES, ids=[s[0] for s in SAVES])
def test_a_save_refuses_what_is_not_a_regular_file_as_a_load_does(tmp_path, call, save):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "folder").mkdir()
    os.symlink("fifo", tmp_path / "to-fifo")
    os.symlink("folder", tmp_path / "to-folder")
    os.symlink("missing", tmp_path / "dangling")
    refused = [("fifo", errno.EINVAL, "a FIFO"),
               ("to-fifo", errno.EINVAL, "a symbolic link to a FIFO"),
               ("folder", errno.EISDIR, "a folder"),
               ("to-folder", errno.EISDIR, "a symbolic link to a folder"),
               ("dangling", errno.ENOENT, "a symbolic link that leads to no file")]
    # A character device of the test's own (the null device's numbers), where one can be made,
    # never the system's: should a save write through the link, only this copy is harmed.
    try:
        os.mknod(tmp_path / "null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pass
    else:
        os.symlink("null", tmp_path / "to-null")
        refused += [("null", errno.EINVAL, "a character device"),
                    ("to-null", errno.EINVAL, "a symbolic link to a character device")]
    before = {name: os.lstat(tmp_path / name) for name in os.listdir(tmp_path)}
    for name, want, says in refused:
        path = tmp_path / name
        with pytest.raises(OSError) as raised:
            save(path)
        assert raised.value.errno == want and raised.value.filename == str(path), name
        assert str(raised.value).startswith(f"[Errno {want}] {call}(): {says}"), name
        assert str(raised.value).endswith(
            f"a save replaces only a regular file or writes a new one: '{path}'")
        with pytest.raises(OSError):  # the load refuses it too
            qelt.load_run(path)
    after = {name: os.lstat(tmp_path / name) for name in os.listdir(tmp_path)}
    assert {k: (v.st_mode, v.st_ino) for k, v in after.items()} == \
        {k: (v.st_mode, v.st_ino) for k, v in before.items()}
    assert os.listdir(tmp_path / "folder") == []


def test_a_save_through_a_link_replaces_the_file_it_leads_to(tmp_path):
    (tmp_path / "runs").mkdir()
    real = tmp_path / "runs" / "real.qelt"
    qelt.save_run(real, generation=1)
    os.chmod(real, 0o604)
    os.symlink("runs/real.qelt", tmp_path / "link")
    grid = archive()
    grid.save(tmp_path / "link")
    assert os.readlink(tmp_path / "link") == "runs/real.qelt"
    assert qelt.Grid.load(real) == grid and qelt.Grid.load(tmp_path / "link") == grid
    assert os.stat(real).st_mode & 0o7777 == 0o604
    assert sorted(os.listdir(tmp_path)) == ["link", "runs"]
    assert os.listdir(tmp_path / "runs") == ["real.qelt"]


# A child that saves a small run, makes the next write fail, and checks the old run is whole.
FAILING_WRITE = textwrap.dedent("""
    import errno, os, resource, signal, sys
    import qelt
    folder, how = sys.argv[1], sys.argv[2]
    path = os.path.join(folder, "run.qelt")
    qelt.save_run(path, generation=1)
    if how == "fsize":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    elif how == "readonly":
        if os.system("mount -o remount,ro " + folder) != 0:
            sys.exit(77)
    import numpy as np
    grid = qelt.Grid(40)
    grid.add(np.arange(20000), np.full(20000, 0.5), np.random.default_rng(0).random((20000, 4)))
    try:
        qelt.save_run(path, generation=2, grid=grid)
    except OSError as e:
        print(e.errno, e.filename == path)
    else:
        print("saved")
    print(qelt.load_run(path), sorted(os.listdir(folder)))
""")


@pytest.mark.parametrize("how, want", [
    ("fsize", errno.EFBIG),
    ("full", errno.ENOSPC),
    ("readonly", errno.EROFS),
])
def test_a_full_disk_or_a_read_only_folder_leaves_the_old_run(tmp_path, how, want):
    folder = tmp_path / "runs"
    folder.mkdir()
    command = [sys.executable, "-c", FAILING_WRITE, str(folder), how]
    if how != "fsize":
        # A small tmpfs in a mount namespace of the child's own, gone when it ends.
        unshare = shutil.which("unshare")
        if unshare is None:
            pytest.skip("no unshare(1) to make a mount namespace")
        mount = f"mount -t tmpfs -o size=256k tmpfs {folder} || exit 77; exec \"$@\""
        command = [unshare, "--mount", "--propagation", "private", "sh", "-c", mount, "sh",
                   *command]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if run.returncode == 77 or run.stderr.startswith("unshare"):  # no namespace here (a chroot)
        pytest.skip(f"cannot mount a tmpfs here: {run.stderr.strip()}")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [f"{want} True", "{'generation': 1} ['run.qelt']"]


def generation(grid, rng, gen):
    """One generation of a small MAP-Elites loop: parents drawn from the archive with `rng`,
    children mutated with draws from it, offered as one batch."""
    _keys, ids, fitness = grid.sample_elites(64, rng)
    noise = np.array([rng.below(2**20) for _ in range(64 * 5)], dtype=np.float64).reshape(64, 5)
    noise = noise / 2**20
    grid.add(np.arange(64) + 1000 * gen, fitness + noise[:, 0] - 0.5, noise[:, 1:])
    return grid.stats().qd_score


def test_a_resumed_run_is_the_run_that_never_stopped(tmp_path):
    def start():
        grid = qelt.Grid(6)
        grid.add([0], [0.0], [[0.5, 0.5, 0.5, 0.5]])
        return grid, qelt.Generator(11)

    grid, rng = start()
    straight = [generation(grid, rng, g) for g in range(10)]

    again, rng2 = start()
    history = [generation(again, rng2, g) for g in range(4)]
    qelt.save_run(tmp_path / "run.qelt", grid=again, rng=rng2, generation=4,
                  history=np.array(history))
    del again, rng2
    run = qelt.load_run(tmp_path / "run.qelt")
    again, rng2, history = run["grid"], run["rng"], list(run["history"])
    history += [generation(again, rng2, g) for g in range(run["generation"], 10)]

    assert again == grid and rng2 == rng
    assert [x.hex() for x in history] == [x.hex() for x in straight]
