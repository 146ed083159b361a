#!/usr/bin/python3
"""Checks that the Debian packages of tools/deps/*.txt bring in everything the
demo, the tests and the benchmark use, even where it happens to be installed
by hand.

What a script uses is declared inside it, one comment line per need, starting
at the line's first column:

    # needs-list: rtsp                  the list (tools/deps/rtsp.txt) that should
                                        bring in the needs below it in this file
    # needs: prog ffprobe               a program found through PATH
    # needs: gst timeoverlay            a GStreamer element (its plugin's .so)
    # needs: py gi                      a module of /usr/bin/python3
    # needs: file /usr/src/googletest/CMakeLists.txt   a file; a glob takes the
                                        first match (/usr/lib/*/libfoo.so.1)

and any of them may end with "from PACKAGE": the package to install for it
(its owner, or one that brings the owner in), checked, and named when the
thing is missing here.
Every file of the tree (build*/, node_modules/ and .git/ left out) is read;
each suite, board script, the demo and the benchmark must declare something.

For each need the check finds the file, follows its symbolic links (Debian's
alternatives, /bin versus /usr/bin), asks dpkg which package owns each step
(diversions followed) and requires every owner to be in the closure of the
lists over Depends and Pre-Depends (Recommends are never installed; of an
"a | b" the one already brought in counts, else a, as apt picks; a virtual
package counts through its one provider). Essential packages count as
present. A need that is not found fails too. The graph of apt-cache is kept
in --cache DIR for the next run while dpkg's and apt's databases stay as they
were.

    check-deps.py [--root DIR] [--deps DIR]    the whole check; closing line
                                               "deps: N passed, N failed"
    check-deps.py --here FILE...               only: is each need of these
                                               files on this machine? One line
                                               per missing need, exit 1 if any
"""
import argparse
import collections
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

NEED = re.compile(r"^# needs: (prog|gst|py|file) (\S+)(?: from (\S+))?\s*$")
NEEDS_LIST = re.compile(r"^# needs-list: ([a-z0-9-]+)\s*$")
SKIP_DIRS = {".git", "node_modules"}
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
KIND_TEXT = {"prog": "program", "gst": "GStreamer element", "py": "Python module",
             "file": "file"}
PY = "/usr/bin/python3"


class Need:
    def __init__(self, kind, what, package, listname, where):
        self.kind, self.what, self.package = kind, what, package
        self.listname, self.where = listname, where

    def text(self):
        return "%s %s" % (KIND_TEXT[self.kind], self.what)


# ------------------------------------------------------------ declarations ---

def read_needs(path, rel):
    """The needs declared in one file; errors for lines that cannot be used."""
    needs, errors, listname = [], [], None
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 20)
    except OSError:
        return needs, errors
    if b"\0" in data or b"# needs" not in data:
        return needs, errors
    for n, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
        m = NEEDS_LIST.match(line)
        if m:
            listname = m.group(1)
            continue
        if not line.startswith("# needs:"):
            continue
        where = "%s:%d" % (rel, n)
        m = NEED.match(line)
        if not m:
            errors.append("%s: cannot read %r (want '# needs: prog|gst|py|file WHAT "
                          "[from PACKAGE]')" % (where, line))
        elif listname is None:
            errors.append("%s: no '# needs-list: NAME' line above it" % where)
        else:
            needs.append(Need(m.group(1), m.group(2), m.group(3), listname, where))
    return needs, errors


# Scripts that must declare what they use (at least one need each).
MUST_DECLARE = ("tools/suites/*.sh", "tools/board/*.sh", "tools/demo.sh", "bench/run.sh")


def tree_needs(root):
    needs, errors = [], []
    for pattern in MUST_DECLARE:
        for path in sorted(glob.glob(os.path.join(root, pattern))):
            rel = os.path.relpath(path, root)
            got, bad = read_needs(path, rel)
            if not got and not bad:
                errors.append("%s declares nothing it uses (no '# needs:' lines)" % rel)
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs
                         if x not in SKIP_DIRS and not x.startswith("build"))
        for name in sorted(files):
            path = os.path.join(d, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            got, bad = read_needs(path, os.path.relpath(path, root))
            needs += got
            errors += bad
    return needs, errors


# ----------------------------------------------------- finding the things ---

def gst_plugins(elements):
    """Element name -> plugin file (None when there is no such element)."""
    if not elements:
        return {}
    code = ("import gi, json, sys\n"
            "gi.require_version('Gst', '1.0')\n"
            "from gi.repository import Gst\n"
            "Gst.init(None)\n"
            "out = {}\n"
            "for e in sys.argv[1:]:\n"
            "    f = Gst.ElementFactory.find(e)\n"
            "    p = f.get_plugin() if f else None\n"
            "    out[e] = p.get_filename() if p else None\n"
            "print(json.dumps(out))\n")
    r = run([PY, "-c", code] + sorted(elements))
    if r.returncode != 0:
        reason = "GStreamer's Python bindings do not load (%s)" % last_line(r.stderr)
        return {e: reason for e in elements}
    return json.loads(r.stdout)


def py_modules(modules):
    if not modules:
        return {}
    code = ("import importlib.util, json, sys\n"
            "out = {}\n"
            "for m in sys.argv[1:]:\n"
            "    try:\n"
            "        s = importlib.util.find_spec(m)\n"
            "    except Exception:\n"
            "        s = None\n"
            "    out[m] = s.origin if s and s.origin and s.origin.startswith('/') else None\n"
            "print(json.dumps(out))\n")
    if not os.access(PY, os.X_OK):
        return {m: "%s is missing" % PY for m in modules}
    r = run([PY, "-c", code] + sorted(modules))
    return json.loads(r.stdout) if r.returncode == 0 else {m: None for m in modules}


def locate(needs):
    """(kind, what) -> (path, None) or (None, why it is not found)."""
    gst = gst_plugins({n.what for n in needs if n.kind == "gst"})
    py = py_modules({n.what for n in needs if n.kind == "py"})
    found = {}
    for n in needs:
        key = (n.kind, n.what)
        if key in found:
            continue
        path = None
        if n.kind == "prog":
            path = shutil.which(n.what, path=PATH) if "/" not in n.what else (
                n.what if os.access(n.what, os.X_OK) else None)
        elif n.kind == "file":
            hits = sorted(glob.glob(n.what))
            path = hits[0] if hits else None
        else:
            path = (gst if n.kind == "gst" else py).get(n.what)
        if path and path.startswith("/") and os.path.exists(path):
            found[key] = (path, None)
        else:
            found[key] = (None, path if path and not path.startswith("/") else "not found")
    return found


def link_chain(path):
    """The path and every symbolic link hop after it, directories resolved."""
    chain = []
    for _ in range(40):
        p = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
        chain.append(p)
        if not os.path.islink(p):
            break
        path = os.path.join(os.path.dirname(p), os.readlink(p))
    return chain


def usrmerge_aliases(p):
    """A file of a merged /usr has been shipped under either name."""
    out = [p]
    for top in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        if p.startswith("/usr/%s/" % top):
            out.append(p[4:])
        elif p.startswith("/%s/" % top):
            out.append("/usr" + p)
    return out


def owners(paths):
    """path -> set of owning packages, over one dpkg -S run."""
    asked = sorted({a for p in paths for a in usrmerge_aliases(p)})
    r = run(["dpkg-query", "-S"] + asked) if asked else None
    ship, diverted = {}, {}
    for line in (r.stdout.splitlines() if r else []):
        m = re.match(r"^diversion by (\S+) from: (/.*)$", line)
        if m:
            diverted[m.group(2)] = m.group(1)
            continue
        m = re.match(r"^(.+?): (/.*)$", line)
        if m:
            ship[m.group(2)] = {native(x.strip()) for x in m.group(1).split(",")}
    out = {}
    for p in paths:
        pkgs = set()
        for a in usrmerge_aliases(p):
            if a in diverted:       # the file there is the diverting package's
                pkgs = {diverted[a]}
                break
            pkgs |= ship.get(a, set())
        out[p] = pkgs
    return out


# ------------------------------------------------------------ the closure ---

NATIVE = None


def native(pkg):
    global NATIVE
    if NATIVE is None:
        NATIVE = run(["dpkg", "--print-architecture"]).stdout.strip()
    return pkg[: -len(NATIVE) - 1] if pkg.endswith(":" + NATIVE) else pkg


def read_lists(deps_dir):
    """package -> the lists naming it."""
    lists = {}
    for path in sorted(glob.glob(os.path.join(deps_dir, "*.txt"))):
        name = os.path.basename(path)[:-4]
        with open(path) as f:
            for line in f:
                for p in line.split("#")[0].split():
                    lists.setdefault(p, []).append(name)
    return lists


def essential():
    r = run(["dpkg-query", "-W", "-f=${Package}\t${Essential}\t${db:Status-Abbrev}\n"])
    return {l.split("\t")[0] for l in r.stdout.splitlines()
            if l.split("\t")[1:] and l.split("\t")[1] == "yes"
            and l.split("\t")[2].startswith("ii")}


def apt_graph(roots):
    """package -> [[alternatives]] of Depends and Pre-Depends, each alternative
    [name, virtual, providers], from one apt-cache run."""
    cmd = ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
           "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + sorted(roots)
    for attempt in range(5):    # a concurrent apt run leaves the cache briefly out of sync
        r = run(cmd)
        if "out of sync" not in r.stderr:
            break
        time.sleep(2)
    graph, cur, group, alt = {}, None, None, None
    for line in r.stdout.splitlines():
        if not line.startswith(" "):
            cur = line.strip()
            graph.setdefault(cur, [])
            group = None
            continue
        m = re.match(r"^ ([ |])(Depends|PreDepends): (.*)$", line)
        if m and cur is not None:
            name = m.group(3).strip()
            alt = [name.strip("<>"), name.startswith("<"), []]
            if group is None:
                group = []
                graph[cur].append(group)
            group.append(alt)
            if m.group(1) != "|":   # no '|': the group ends here
                group = None
        elif line.startswith("    ") and alt is not None:
            alt[2].append(line.strip())
    return graph, r


def closure(roots, graph, present):
    real = {p for p in graph if not p.startswith("<")}

    def pick(name, virtual, providers, chosen):
        # A provider already chosen satisfies the dependency as apt sees it.
        mine = [native(p) for p in providers if ":" not in native(p)]
        if any(p in chosen for p in mine):
            return [p for p in mine if p in chosen][0]
        if not virtual or name in real:
            return name
        base = name[:-4] if name.endswith(":any") else name
        if base in real:
            return base
        return mine[0] if len(mine) == 1 else None

    chosen = set(roots) | set(present)
    todo = collections.deque(sorted(chosen))    # breadth first, in a fixed order
    while todo:
        p = todo.popleft()
        for group in graph.get(p, []):
            # "a | b": one already chosen satisfies it, else the first that resolves.
            picks = [pick(name, virtual, providers, chosen) for name, virtual, providers in group]
            picks = [x for x in picks if x]
            got = ([x for x in picks if x in chosen] + picks + [None])[0]
            if got and got not in chosen:
                chosen.add(got)
                todo.append(got)
    return chosen


def cached_graph(roots, cache_dir):
    """The dependency graph under roots, the roots apt does not know and the
    Essential packages, kept in cache_dir while the package database and
    apt's lists stay as they were."""
    stamp = []
    for f in ("/var/lib/dpkg/status", "/var/cache/apt/pkgcache.bin"):
        try:
            stamp.append(str(os.stat(f).st_mtime_ns))
        except OSError:
            stamp.append("-")
    key = hashlib.sha256(("\n".join(sorted(roots) + stamp)).encode()).hexdigest()[:16]
    path = os.path.join(cache_dir, "graph-%s.json" % key) if cache_dir else None
    if path and os.path.exists(path):
        with open(path) as f:
            doc = json.load(f)
        return doc["graph"], doc["unknown"], set(doc["essential"])
    graph, r = apt_graph(roots)
    unknown = sorted(p for p in roots if p not in graph)
    if unknown and r.returncode != 0:
        unknown = ["%s (apt-cache: %s)" % (p, last_line(r.stderr)) for p in unknown]
    ess = essential()
    if path:
        os.makedirs(cache_dir, exist_ok=True)
        with open(path + ".tmp", "w") as f:
            json.dump({"graph": graph, "unknown": unknown, "essential": sorted(ess)}, f)
        os.replace(path + ".tmp", path)
    return graph, unknown, ess


# ---------------------------------------------------------------- checking ---

def judge(need, found, owned, chosen, graph, deps_rel):
    """None when the need is met, else the one line saying what to do."""
    list_path = "%s/%s.txt" % (deps_rel, need.listname)
    path, why = found[(need.kind, need.what)]
    head = "%s (%s)" % (need.text(), need.where)
    if path is None:
        pkg = need.package or "the package that has it"
        return "%s: %s on this machine; install %s and add it to %s" % (
            head, why, pkg, list_path)
    chain = link_chain(path)
    steps = [(p, owned.get(p, set())) for p in chain]
    if not steps[-1][1]:
        return "%s: %s belongs to no Debian package; use one from a package listed in %s" % (
            head, chain[-1], list_path)
    for p, pkgs in steps:
        if pkgs and not pkgs & chosen:
            pkg = sorted(pkgs)[0]
            return ("%s: %s is in package %s, which %s/*.txt do not bring in; add %s to %s"
                    % (head, p, pkg, deps_rel, pkg, list_path))
    if need.package:
        brings = closure({need.package}, graph, ())
        if not all(pkgs & brings for _, pkgs in steps if pkgs):
            owners_text = ", ".join(sorted(set().union(*(o for _, o in steps))))
            return "%s: %s is in package %s, which %s does not bring in; correct its 'from'" % (
                head, path, owners_text, need.package)
    return None


def full_check(args):
    root = os.path.realpath(args.root)
    deps_dir = os.path.realpath(args.deps or os.path.join(root, "tools", "deps"))
    deps_rel = os.path.relpath(deps_dir, root) if deps_dir.startswith(root + "/") else deps_dir
    lists = read_lists(deps_dir)
    needs, errors = tree_needs(root)
    failed = list(errors)
    graph, unknown, ess = cached_graph(set(lists), args.cache)
    chosen = closure(set(lists), graph, ess)
    for p in unknown:
        failed.append("%s/%s.txt names %s, which apt does not know (run apt-get update?)"
                      % (deps_rel, lists.get(p.split()[0], ["?"])[0], p))
    known_lists = {os.path.basename(p)[:-4] for p in glob.glob(os.path.join(deps_dir, "*.txt"))}
    found = locate(needs)
    paths = {p for path, _ in found.values() if path for p in link_chain(path)}
    owned = owners(paths)
    passed = 0
    for n in needs:
        if n.listname not in known_lists:
            why = "%s (%s): no list %s/%s.txt" % (n.text(), n.where, deps_rel, n.listname)
        else:
            why = judge(n, found, owned, chosen, graph, deps_rel)
        if why:
            failed.append(why)
        else:
            passed += 1
    for line in failed:
        print("deps: FAIL " + line)
    print("deps: %d needs declared in %d files, %d packages listed, closure %d packages"
          % (len(needs), len({n.where.rsplit(":", 1)[0] for n in needs}), len(lists),
             len(chosen)))
    print("deps: %d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


def here_check(files):
    """Each need of the files present on this machine; one line per missing."""
    needs, errors = [], []
    for f in files:
        got, bad = read_needs(f, f)
        needs += got
        errors += bad
    for e in errors:
        print("needs: " + e)
    found = locate(needs)
    missing = []
    for n in needs:
        path, why = found[(n.kind, n.what)]
        if path is None and (n.kind, n.what) not in {(m.kind, m.what) for m in missing}:
            missing.append(n)
            if n.package:
                print("missing %s (from package %s): apt-get install --no-install-recommends %s"
                      % (n.text(), n.package, n.package))
            else:
                print("missing %s (%s, declared in %s)" % (n.text(), why, n.where))
    return 1 if missing or errors else 0


def run(cmd):
    env = dict(os.environ, LC_ALL="C")
    try:
        return subprocess.run(cmd, capture_output=True, text=True, env=env)
    except OSError as e:
        return subprocess.CompletedProcess(cmd, 127, "", str(e))


def last_line(text):
    lines = [l for l in (text or "").splitlines() if l.strip()]
    return lines[-1] if lines else "no message"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--root", default=os.path.dirname(here), help="tree to read needs from")
    ap.add_argument("--deps", help="directory of the package lists (ROOT/tools/deps)")
    ap.add_argument("--cache", help="directory to keep the computed closure in")
    ap.add_argument("--here", nargs="+", metavar="FILE", help="only check presence")
    args = ap.parse_args()
    if args.here:
        return here_check(args.here)
    return full_check(args)


if __name__ == "__main__":
    sys.exit(main())
