#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Dask (distributed) over levelride, on a local cluster of this script's own
# (a scheduler and three worker processes on 127.0.0.1, stopped at the end):
#   1. a sequential loop over the corpus, the reference;
#   2. a clean run: one Dask task per shard of the manifest, each a
#      levelride process with its own journal;
#   3. the same into another folder, with the worker running the shard
#      that holds the long files killed (SIGKILL, as an out-of-memory kill
#      or a lost node ends it) in the middle of one; the task's levelride
#      dies with its worker, and Dask runs the task again on another
#      worker, which resumes from the journal.
# Then every output is complete, with the bytes of the sequential run, no
# temporary file is left, and each journal's records equal the clean run's.
#
#   bash tests/batch/dask_check.sh [BUILD_DIR]
source "$(dirname "$0")/common.sh"
bash "$root/scripts/install-packages.sh" python3-distributed
shards=6
long_shard=5  # the corpus's long files are every 60th: all in shard 5 of 6

corpus_and_reference
count=$(wc -l <"$work/in/names")

# The driver, as a file: Dask starts its workers as new interpreters that
# import the driver's module again.
cat >"$work/dask_run.py" <<'PY'
import ctypes, os, signal, subprocess, sys, time
from distributed import Client, LocalCluster


def shard(levelride, manifest, params, journals, shards, i):
    # The levelride process ends with the worker that runs it (as on a node
    # that is lost), instead of writing on beside the task's next attempt.
    def die_with_parent():
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    done = subprocess.run(
        [levelride, "--manifest", manifest, "--shard", f"{i}/{shards}", "--jobs", "2",
         "--skip-existing", "--journal", f"{journals}/{i}.jsonl", "-q", params],
        preexec_fn=die_with_parent)
    if done.returncode != 0:
        raise RuntimeError(f"shard {i}: levelride ended with {done.returncode}")
    return i


def main():
    levelride, manifest, params, journals, out_dir, shards, kill_shard = sys.argv[1:]
    shards, kill_shard = int(shards), int(kill_shard)
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        futures = [client.submit(shard, levelride, manifest, params, journals, shards, i,
                                 pure=False, retries=2, key=f"shard-{i}") for i in range(shards)]
        if kill_shard >= 0:
            # The worker running the long shard, once a file is being written
            # (a temporary file in the output folder).
            deadline = time.time() + 120
            victim = None
            while victim is None and time.time() < deadline:
                for address, keys in client.processing().items():
                    if f"shard-{kill_shard}" in keys and any(
                            n.startswith(".") for n in os.listdir(out_dir)):
                        victim = address
                time.sleep(0.01)
            if victim is None:
                sys.exit("the long shard was never seen writing")
            pid = client.run(os.getpid, workers=[victim])[victim]
            os.kill(pid, signal.SIGKILL)
            print(f"killed worker {victim} (pid {pid}) while it wrote", flush=True)
        for f in futures:
            f.result(timeout=300)


if __name__ == "__main__":
    main()
PY

for run in clean killed; do
  say "Dask: $shards shard tasks on 3 workers ($run)"
  manifest "$work/in" "$work/$run-out" >"$work/$run.manifest"
  mkdir "$work/$run-out" "$work/$run-journal"
  kill_shard=-1
  [ "$run" = killed ] && kill_shard=$long_shard
  timeout --kill-after=10 600 /usr/bin/python3 "$work/dask_run.py" "$levelride" \
    "$work/$run.manifest" "$params" "$work/$run-journal" "$work/$run-out" "$shards" "$kill_shard" \
    || fail "the Dask run ($run) failed"
  leftovers=$(ls -A "$work/$run-out" | grep -c '^\.' || true)
  [ "$leftovers" -eq 0 ] || fail "$run: $leftovers temporary files left: $(ls -A "$work/$run-out" | grep '^\.' | tr '\n' ' ')"
  check_outputs "$work/in" "$work/$run-out"
  same_sums "$work/$run-out" "$work/seq"
done

say "the journals after the kill hold the clean run's records"
/usr/bin/python3 - "$work/clean-journal" "$work/killed-journal" "$work/clean-out" "$work/killed-out" <<'PY' \
  || fail "the journals of the killed run differ from the clean run's"
import glob, json, os, sys
def records(folder, out_folder):
    latest = {}
    for path in glob.glob(os.path.join(folder, "*.jsonl")):
        for line in open(path, encoding="utf-8", errors="surrogateescape"):
            try:
                r = json.loads(line)
            except ValueError:
                continue  # the part of a line a kill cut off
            if "output" in r:
                r["output"] = r["output"][len(out_folder):]
                latest[r["output"]] = r
    return latest
clean = records(sys.argv[1], sys.argv[3])
killed = records(sys.argv[2], sys.argv[4])
if clean != killed:
    sys.exit(f"{len(clean)} records clean, {len(killed)} after the kill, or some differ")
print(f"{len(clean)} records as the clean run's")
PY
say "Dask: all checks passed"
