"""The island model on a LocalCluster of two worker processes: the rounds give exactly the
grid of the same work done in one process, also when a worker is killed while it holds a
task, and no process is left behind."""

# Needs: distributed psutil

import os
import signal
import time

import pytest

import qelt
from qelt.islands import IslandWork, merged, run, simulate_island, tree_merge

distributed = pytest.importorskip("distributed", reason="Dask (python3-distributed) is not installed")
psutil = pytest.importorskip("psutil")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()
    # Every worker and nanny process is gone once the cluster is closed. (multiprocessing's
    # resource tracker is the interpreter's own and ends with it.)
    deadline = time.monotonic() + 20
    while left_behind() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert left_behind() == []


def left_behind():
    return [
        p.cmdline()
        for p in psutil.Process().children(recursive=True)
        if "multiprocessing.resource_tracker" not in " ".join(p.cmdline())
    ]


def test_merging_is_the_same_in_any_grouping():
    work = IslandWork(candidates=300, size=4)
    grids = [simulate_island(3, 0, i, work) for i in range(5)]
    left = merged(merged(merged(merged(grids[0], grids[1]), grids[2]), grids[3]), grids[4])
    tree = merged(merged(grids[4], grids[2]), merged(grids[3], merged(grids[1], grids[0])))
    assert left == tree and left.to_bytes() == tree.to_bytes()
    assert len(grids[0]) > 0 and left != grids[0]
    # Inputs unchanged: a task never changes a grid it was given.
    assert grids[0] == simulate_island(3, 0, 0, work)


def test_rounds_on_the_cluster_equal_the_rounds_in_one_process(client):
    work = IslandWork(candidates=2000, size=6)
    started = time.monotonic()
    archive = run(client, 11, 3, 5, work)
    assert time.monotonic() - started < 120
    reference = run(None, 11, 3, 5, work, serial=True)
    assert archive == reference and len(archive) > 100
    # The grids crossed process boundaries as their byte form, unchanged.
    assert qelt.Grid.from_bytes(archive.to_bytes()) == reference


def test_boxed_islands_merge_on_the_cluster_as_in_one_process(client):
    # A box narrower than the uniform descriptors: the values outside it are clipped into the
    # edge bins by every island alike, and the merged archive is a boxed grid of that box.
    work = IslandWork(candidates=1500, size=5, ranges=((0.2, 0.8),) * 4)
    archive = run(client, 12, 2, 3, work)
    reference = run(None, 12, 2, 3, work, serial=True)
    assert archive == reference and len(archive) > 100
    assert archive.bins == (5, 5, 5, 5) and archive.ranges == [(0.2, 0.8)] * 4
    # The same work into Grid(5) spreads over the same niches differently: the box is used.
    assert archive != run(None, 12, 2, 3, IslandWork(candidates=1500, size=5), serial=True)


def test_a_killed_worker_costs_only_a_retry(client):
    work = IslandWork(candidates=2000, size=6, delay=1.5)
    futures = [client.submit(simulate_island, 5, 0, i, work, pure=True) for i in range(4)]
    # Wait until a worker holds a task, then kill that worker's process outright.
    deadline = time.monotonic() + 30
    busy = {}
    while not busy and time.monotonic() < deadline:
        busy = {addr: keys for addr, keys in client.processing().items() if keys}
        time.sleep(0.05)
    assert busy, "no worker started a task"
    victim = next(iter(busy))
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    grid = tree_merge(client, futures).result(timeout=120)
    reference = merged(qelt.Grid(6), simulate_island(5, 0, 0, work))
    for i in range(1, 4):
        reference = merged(reference, simulate_island(5, 0, i, work))
    assert grid == reference
    assert not psutil.pid_exists(pid) or psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    # The nanny started a new worker: the cluster is back to two.
    client.wait_for_workers(2, timeout=60)
