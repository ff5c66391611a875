#!/usr/bin/env python3
"""The library's rooms, and no arrow from a room to one above it.

Each source of the library belongs to one room. A room may include the headers of, and call
the functions defined in, its own room and the rooms it lists below it; nothing else. An
include is read from the source; a call is an undefined symbol of an object file that another
object of the library defines (most calls go through the public header, so the includes alone
do not show them).

  check_rooms.py --source DIR --build DIR [--objects-from FILE] [OBJECT...]
      [--plant-source REL=FILE] [--plant-object REL=FILE] [--expect-caught]

OBJECT are the library's object files (or FILE lists them, one a line), below the build folder
as CMake lays them out (<folder>/CMakeFiles/<target>.dir/<source>.o). A planted file is checked
as if it were the source or the object of REL. Exit status 1 when an arrow goes upward or a
source belongs to no room; with --expect-caught, 0 only when every planted file is caught and
nothing else is found, to show that the check sees what it is for.
"""
import argparse
import os
import re
import subprocess
import sys

CORE, ROUTERDB, PORTMAP, ROAD = "core", "routerdb", "portmap", "road"
WEB_REQUESTS, WEB_MODULES, WEB_RUNNER, WEB_PLANNER = (
    "web requests", "web modules", "web runner", "web planner")

# (room, path prefixes, the rooms below it that it may use), from the ground up. Inside the web
# engine the requests are below the modules, which build requests; the modules below the job
# runner, which calls them; the runner below the planner and the specific jobs, which run jobs.
ROOMS = [
    (CORE, ("lib/",), ()),
    (ROUTERDB, ("routerdb/",), (CORE,)),
    (WEB_REQUESTS, ("web/rule_id.", "web/script_expand.", "web/substitute.", "web/curl_request.", "web/curl_opt_in."),
     (CORE, ROUTERDB)),
    (WEB_MODULES, ("web/module/",), (CORE, ROUTERDB, WEB_REQUESTS)),
    (WEB_RUNNER, ("web/job_runner.",), (CORE, ROUTERDB, WEB_REQUESTS, WEB_MODULES)),
    (WEB_PLANNER, ("web/job_plan.", "web/job_count.", "web/specific_job."),
     (CORE, ROUTERDB, WEB_REQUESTS, WEB_MODULES, WEB_RUNNER)),
    # Beside the web engine: the protocol clients use the core only.
    (PORTMAP, ("portmap/",), (CORE,)),
    (ROAD, ("road/",), (CORE, ROUTERDB, WEB_REQUESTS, WEB_MODULES, WEB_RUNNER, WEB_PLANNER, PORTMAP)),
]
ALLOWED = {room: set(below) | {room} for room, _, below in ROOMS}
FOLDERS = ("lib", "routerdb", "web", "portmap", "road")
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def room_of(rel):
    """The room of a path relative to the source tree, by its longest prefix; None outside."""
    best = None
    for room, prefixes, _ in ROOMS:
        for prefix in prefixes:
            if rel.startswith(prefix) and (best is None or len(prefix) > len(best[1])):
                best = (room, prefix)
    return best[0] if best else None


def in_library(rel):
    return rel.split("/", 1)[0] in FOLDERS


def library_sources(source_dir):
    for folder in FOLDERS:
        for root, _, files in os.walk(os.path.join(source_dir, folder)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(root, name)
                    yield os.path.relpath(path, source_dir), path


def check_includes(source_dir, sources, problems):
    for rel, path in sources:
        room = room_of(rel)
        if room is None:
            problems.append(f"{rel} belongs to no room: add it to the rooms of {sys.argv[0]}")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = os.path.normpath(m.group(1))
                if not os.path.exists(os.path.join(source_dir, target)):
                    beside = os.path.normpath(os.path.join(os.path.dirname(rel), m.group(1)))
                    if not os.path.exists(os.path.join(source_dir, beside)):
                        continue  # a generated or system header
                    target = beside
                if not in_library(target):
                    continue
                to = room_of(target)
                if to is None or to not in ALLOWED[room]:
                    problems.append(f"{rel}:{number} includes {target}: room {room} may not use room {to}")


def source_of_object(build_dir, obj):
    """The source an object was compiled from, as CMake names its object files."""
    path = os.path.relpath(os.path.abspath(obj), os.path.abspath(build_dir))
    m = re.match(r"^(?:(.*)/)?CMakeFiles/[^/]+\.dir/(.*)\.o(?:bj)?$", path)
    if not m:
        raise SystemExit(f"{obj}: not an object file below {build_dir} as CMake lays them out")
    return os.path.normpath(os.path.join(m.group(1) or "", m.group(2)))


def symbols(obj):
    """(strong definitions, undefined references) of an object file, names as they are mangled."""
    out = subprocess.run(["nm", "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBRGSC":
            # Weak and unique definitions (inline functions, templates) come from headers, which
            # the include check covers.
            defined.add(name)
    return defined, undefined


def demangle(name):
    try:
        return subprocess.run(["c++filt", name], check=True, capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name


def check_calls(objects, problems):
    definer = {}
    refs = []
    for rel, obj in objects:
        defined, undefined = symbols(obj)
        for name in defined:
            definer.setdefault(name, rel)
        refs.append((rel, undefined))
    for rel, undefined in refs:
        room = room_of(rel)
        if room is None:
            problems.append(f"{rel} belongs to no room")
            continue
        for name in sorted(undefined):
            home = definer.get(name)
            if home is None or home == rel:
                continue
            to = room_of(home)
            if to not in ALLOWED[room]:
                problems.append(f"{rel} calls {demangle(name)}, defined in {home}: room {room} may not use room {to}")


def planted(items):
    out = []
    for item in items or []:
        rel, sep, path = item.partition("=")
        if not sep:
            raise SystemExit(f"{item}: give REL=FILE")
        out.append((os.path.normpath(rel), path))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--plant-source", action="append")
    ap.add_argument("--plant-object", action="append")
    ap.add_argument("--objects-from")
    ap.add_argument("--expect-caught", action="store_true")
    ap.add_argument("objects", nargs="*")
    args = ap.parse_args()
    if args.objects_from:
        with open(args.objects_from, encoding="utf-8") as f:
            args.objects += [line.strip() for line in f if line.strip()]
    if not args.objects:
        raise SystemExit("no object files given")

    problems = []
    sources = list(library_sources(args.source)) + planted(args.plant_source)
    check_includes(args.source, sources, problems)
    plants = planted(args.plant_source) + planted(args.plant_object)
    objects = [(source_of_object(args.build, o), o) for o in args.objects] + planted(args.plant_object)
    check_calls(objects, problems)

    rooms = {}
    for rel, _ in sources:
        rooms.setdefault(room_of(rel), []).append(rel)
    for room, _, _ in ROOMS:
        print(f"{room}: {len(rooms.get(room, []))} files")
    print(f"{len(sources)} sources, {len(objects)} objects checked")
    for p in problems:
        print(p)
    if args.expect_caught:
        caught = {rel for rel, _ in plants if any(p.startswith(rel + " ") or p.startswith(rel + ":") for p in problems)}
        missed = sorted({rel for rel, _ in plants} - caught)
        others = [p for p in problems if not any(p.startswith(rel) for rel, _ in plants)]
        for rel in missed:
            print(f"planted {rel} was not caught")
        for p in others:
            print(f"found beside the planted files: {p}")
        if missed or others or not plants:
            return 1
        print(f"every planted file caught ({len(problems)} arrows upward)")
        return 0
    if problems:
        print(f"{len(problems)} arrow(s) upward or files outside the rooms")
        return 1
    print("no room includes or calls a room above it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
