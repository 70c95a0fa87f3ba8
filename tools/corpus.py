#!/usr/bin/env python3
"""Runs the walker on HDF5 files, each in its own process, and prints a table.

Usage: corpus.py --walker PATH --h5ls PATH [--zelk-ls PATH] [--timeout S] [--jobs N] FILE|DIR...

Each file is walked by zelk_walk (built with AddressSanitizer and
UndefinedBehaviorSanitizer for this purpose); every crash or sanitizer report
is classified by where it happened: the library's own code, HDF5, or the
walker.  For each file that opens, the names, object types and dataset
extents the walker found are compared with `h5ls -r`; with --zelk-ls, so are
the names and object kinds that `zelk-ls --json` shows.  The exit status is 1
when anything is found in the library's own code or a listing differs.
"""
import argparse
import collections
import json
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

LINE_FORMS = [
    (re.compile(r"^zelk/zelk\.cpp(:|, )\d+"), r"zelk/zelk.cpp\1N"),
    (re.compile(r"attribute: .*? is > software"), "attribute: NAME is > software"),
    (re.compile(r"attribute: .*$"), "attribute: NAME"),
    (re.compile(r"(failed to \w+) the .* dataset$"), r"\1 the NAME dataset"),
    (re.compile(r"extent \d+ of .* is \d+"), "extent N of NAME is N"),
    (re.compile(r"size of .* is \d+ bytes"), "size of NAME is N bytes"),
    (re.compile(r"(path|non-group element): .*$"), r"\1: ..."),
]


def message_form(line):
    for pattern, replacement in LINE_FORMS:
        line = pattern.sub(replacement, line)
    return line


def classify(report):
    """Where a sanitizer report or crash happened, from its first stack frame we own."""
    ub = re.search(r"^(\S+?):\d+:\d+: runtime error", report, re.M)
    if ub:
        return "library" if "zelk.cpp" in ub.group(1) else ("walker" if "zelk_walk" in ub.group(1) else "HDF5")
    frames = re.findall(r"^\s*#\d+ 0x[0-9a-f]+ in (\S+) (.*)$", report, re.M)
    for function, where in frames:
        if "libzelk" in where or "zelk/zelk.cpp" in where:
            return "library"
        if "libhdf5" in where or "/src/H5" in where:
            return "HDF5"
        if "zelk_walk" in where:
            return "walker"
    return "unknown"


H5LS_LINE = re.compile(r"^(/.*?)\s+(Group|Dataset|Type|Soft Link|External Link|UD Link)\b(.*)$")


def h5ls_objects(h5ls, path, timeout):
    try:
        done = subprocess.run([h5ls, "-r", path], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return None
    objects = {}
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        match = H5LS_LINE.match(line)
        if not match or match.group(1) == "/":
            continue
        name, kind, rest = match.groups()
        name = re.sub(r"\\(.)", r"\1", name)  # h5ls escapes blanks, quotes and backslashes
        if kind in ("External Link", "UD Link"):
            kind = "UD Link"
        extents = None
        if kind == "Dataset":
            shape = re.match(r"\s*\{([^}]*)\}", rest)
            if shape:
                extents = ", ".join(part.split("/")[0].strip() for part in shape.group(1).split(","))
        objects[name] = (kind, extents)
    return objects


ZELK_LS_KINDS = {"group": "Group", "dataset": "Dataset", "soft link": "Soft Link", "external link": "UD Link"}


def zelk_ls_mismatches(zelk_ls, listed, path, timeout, refused):
    """Names and kinds of `zelk-ls --json` against h5ls -r's."""
    try:
        done = subprocess.run([zelk_ls, "--json", path], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return ["zelk-ls: no answer in %d s" % timeout]
    try:
        document = json.loads(done.stdout.decode("utf-8"))  # strictly: the document is UTF-8 whatever the names
    except ValueError as error:
        return ["zelk-ls: output is not JSON (%s), status %d" % (error, done.returncode)]
    shown = {}
    for o in document["objects"]:
        if o["path"] != "/":
            kind = o["kind"]
            shown[o["path"]] = "Type" if kind.startswith("named datatype") else ZELK_LS_KINDS.get(kind, kind)
    out = []
    for name in sorted(set(listed) | set(shown)):
        if any(name.startswith(prefix) for prefix in refused):
            continue  # the library refused to list its group
        theirs, ours = listed.get(name, (None,))[0], shown.get(name)
        if theirs != ours:
            out.append("zelk-ls: %s: %s, h5ls %s" % (name, ours, theirs))
    return out


def walk(walker, h5ls, path, timeout, zelk_ls=None):
    result = {"path": path, "refused": 0, "opened": False, "finished": False, "counts": [0] * 6, "messages": collections.Counter(),
              "finding": None, "mismatch": []}
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as records:
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
        try:
            done = subprocess.run([walker, path, records.name], capture_output=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            result["finding"] = ("timeout", "no answer in %d s" % timeout)
            return result
        report = done.stderr.decode("utf-8", "replace")
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            result["messages"][message_form(line)] += 1
        found = {}
        refused = []
        for line in records.read().splitlines():
            fields = line.split("\t")
            if fields[0] == "OPEN":
                result["opened"] = fields[1] == "1"
            elif fields[0] == "COUNTS":
                result["finished"] = True
                result["counts"] = [int(x) for x in fields[1:]]
            elif fields[0] == "REFUSED":
                refused.append(fields[1].rstrip("/") + "/")
            elif fields[0] == "ERROR":
                result["mismatch"].append("walker: " + fields[1])
            elif len(fields) == 2:
                kind = fields[1]
                extents = None
                if kind.startswith("Dataset"):
                    shape = re.match(r"Dataset \{(.*)\}", kind)
                    extents = shape.group(1) if shape else "?"
                    kind = "Dataset"
                elif kind.startswith("Group"):
                    kind = "Group"
                elif kind == "External Link":
                    kind = "UD Link"
                found[fields[0]] = (kind, extents)
        if done.returncode != 0 or "Sanitizer" in report or "runtime error" in report:
            where = classify(report)
            first = next((l for l in report.splitlines() if "ERROR" in l or "runtime error" in l), "exit %d" % done.returncode)
            result["finding"] = (where, first.strip())
            return result
    if result["opened"] and result["finished"]:
        listed = h5ls_objects(h5ls, path, timeout)
        if listed is not None:
            result["refused"] = len(refused)
            for name in sorted(set(listed) | set(found)):
                if any(name.startswith(prefix) for prefix in refused):
                    continue  # the listing of its group was refused (reported by the library)
                theirs, ours = listed.get(name), found.get(name)
                if ours and theirs and ours[0] == theirs[0] == "Dataset":
                    # h5ls gives no extents for a second link to one dataset;
                    # a null dataspace has rank 0, as a scalar one.
                    same = ours[1] == "?" or theirs[1] is None or ours[1] == theirs[1]
                    if not same and not (ours[1] == "SCALAR" and theirs[1] == "NULL"):
                        result["mismatch"].append("%s: extents %s, h5ls %s" % (name, ours[1], theirs[1]))
                elif (ours or (None,))[0] != (theirs or (None,))[0]:
                    result["mismatch"].append("%s: %s, h5ls %s" % (name, ours, theirs))
            if zelk_ls:
                result["mismatch"] += zelk_ls_mismatches(zelk_ls, listed, path, timeout, refused)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--walker", required=True)
    parser.add_argument("--h5ls", required=True)
    parser.add_argument("--zelk-ls", dest="zelk_ls")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("inputs", nargs="+")
    options = parser.parse_args()
    files = []
    for item in options.inputs:
        if os.path.isdir(item):
            for top, _, names in os.walk(item):
                files += [os.path.join(top, n) for n in names if n.endswith(".h5")]
        else:
            files.append(item)
    files.sort()
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        results = list(pool.map(lambda f: walk(options.walker, options.h5ls, f, options.timeout, options.zelk_ls), files))

    totals = [0] * 6
    messages = collections.Counter()
    findings = collections.Counter()
    for r in results:
        totals = [a + b for a, b in zip(totals, r["counts"])]
        messages.update(r["messages"])
        if r["finding"]:
            findings[r["finding"][0]] += 1
    opened = sum(r["opened"] for r in results)
    mismatched = [r for r in results if r["mismatch"]]
    print("corpus: %d files" % len(files))
    print("  %-34s %8d" % ("opened", opened))
    print("  %-34s %8d" % ("refused at open (not HDF5, damaged)", len(files) - opened))
    for label, value in zip(["groups listed", "datasets described", "attributes seen", "attributes read",
                             "datasets read whole", "first slabs read"], totals):
        print("  %-34s %8d" % (label, value))
    print("  %-34s %8d" % ("groups whose listing was refused", sum(r["refused"] for r in results)))
    print("  %-34s %8d" % ("files differing from h5ls -r", len(mismatched)))
    print("crashes and sanitizer reports, by where they happened:")
    for where in ("library", "HDF5", "walker", "unknown", "timeout"):
        print("  %-34s %8d" % (where, findings[where]))
    print("messages of the library, by form:")
    for form, count in sorted(messages.items(), key=lambda item: (-item[1], item[0])):
        print("  %6d  %s" % (count, form))
    for r in results:
        if r["finding"]:
            print("finding (%s): %s: %s" % (r["finding"][0], r["path"], r["finding"][1]))
        for line in r["mismatch"][:5]:
            print("differs from h5ls: %s: %s" % (r["path"], line))
    bad = findings["library"] + len(mismatched)
    print("corpus: %d findings in the library's own code, %d listings differing" % (findings["library"], len(mismatched)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
