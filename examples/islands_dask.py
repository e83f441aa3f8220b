"""The island model on a Dask cluster: each round, every island places its candidates into a
grid of its own on some worker, the grids are merged by a tree reduction, and the merged grid
joins the archive. The result is checked against the same work done in this process.

    .venv/bin/python examples/islands_dask.py [--workers 2] [--rounds 4] [--islands 8] [--scheduler ADDRESS]

(.venv is the virtual environment the README's Python install makes; it sees Debian's Dask,
python3-distributed, which scripts/install-deps installs.)

Without --scheduler it starts a LocalCluster of --workers processes on this machine; with it,
it joins an existing cluster (`dask-scheduler` and `dask-worker` on many machines, each with
this package installed).
"""

import argparse
import time

from qelt.islands import IslandWork, run, run_round


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--islands", type=int, default=8)
    parser.add_argument("--candidates", type=int, default=20000, help="per island and round")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--scheduler", help="the address of a running Dask scheduler")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    work = IslandWork(candidates=args.candidates)
    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        # A round first that is not counted: the workers import the package and numpy.
        run_round(client, args.seed + 1, 0, args.islands, work)
        start = time.perf_counter()
        archive = run(client, args.seed, args.rounds, args.islands, work)
        distributed_s = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    start = time.perf_counter()
    reference = run(None, args.seed, args.rounds, args.islands, work, serial=True)
    serial_s = time.perf_counter() - start
    print(f"{args.rounds} rounds of {args.islands} islands x {args.candidates} candidates: "
          f"{len(archive)} niches filled")
    print(f"on the cluster ({args.scheduler or f'{args.workers} local worker processes'}, after a "
          f"warm-up round): {distributed_s:.2f} s; in this process: {serial_s:.2f} s")
    print("the same grid as in this process:", "yes" if archive == reference else "NO")
    if archive != reference:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
