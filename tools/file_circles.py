#!/usr/bin/env python3
"""Prints the circles of calls between kovi's source files.

A file calls another when a symbol its object file leaves undefined is defined by the other's
object file (x86_64-w64-mingw32-nm). A circle is a set of files of more than one that reach each
other through such calls (a strongly connected component of the file graph); each is printed with
the symbols on its edges.

    tools/file_circles.py [BUILD_DIR] [--allow FILE,FILE,...]...

BUILD_DIR is build/ci by default. With --allow, a circle of exactly those files is expected (the
supervisor's own loop of exit, restart and launch); the script then fails (exit 1) when it finds any
other circle, so that a new one is noticed when it is made.
"""
import collections
import os
import pathlib
import signal
import subprocess
import sys

# Output cut short by a pipe (| head) ends the listing quietly.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

# The cross tools by default; a native MSYS2 shell names them nm and c++filt (KOVI_NM, KOVI_CXXFILT).
NM = os.environ.get('KOVI_NM', 'x86_64-w64-mingw32-nm')
CXXFILT = os.environ.get('KOVI_CXXFILT', 'x86_64-w64-mingw32-c++filt')


def file_name(obj):
    # .../CMakeFiles/kovi_runtime.dir/src/runtime/launch.cpp.obj -> runtime/launch
    return obj.as_posix().split('/src/', 1)[1].removesuffix('.cpp.obj')


def read_symbols(objects):
    defined, undefined = collections.defaultdict(set), {}
    for obj in objects:
        name = file_name(obj)
        undefined[name] = set()
        lines = subprocess.run([NM, str(obj)], capture_output=True, text=True, check=True).stdout.splitlines()
        for fields in (line.split() for line in lines):
            if len(fields) == 2 and fields[0] == 'U':
                undefined[name].add(fields[1])
            elif len(fields) == 3 and fields[1] in 'TDBR':
                defined[fields[2]].add(name)
    return defined, undefined


def components(nodes, edges):
    """Tarjan's strongly connected components, iteratively."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(edges[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(edges[successor])))
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == node:
                            break
                    found.append(sorted(component))
    return found


def demangled(symbols):
    text = subprocess.run([CXXFILT], input='\n'.join(symbols), capture_output=True, text=True, check=True).stdout
    return sorted({line.split('(')[0] for line in text.splitlines()})


def main():
    args, allowed = sys.argv[1:], []
    while '--allow' in args:
        at = args.index('--allow')
        if at + 1 >= len(args):
            sys.exit('--allow takes a list of files, such as runtime/launch,runtime/stop')
        allowed.append(sorted(args[at + 1].split(',')))
        del args[at:at + 2]
    build = pathlib.Path(args[0] if args else 'build/ci')
    source = pathlib.Path(__file__).resolve().parent.parent / 'src'
    # An object whose source has gone (a file moved away) is left over from an older build.
    objects = [o for o in sorted(build.glob('CMakeFiles/kovi_*.dir/src/**/*.cpp.obj'))
               if (source / (file_name(o) + '.cpp')).exists()]
    if not objects:
        sys.exit(f'no object files of kovi under {build}: build it first')
    defined, undefined = read_symbols(objects)
    edges = collections.defaultdict(lambda: collections.defaultdict(set))
    for name, symbols in undefined.items():
        for symbol in symbols:
            for definer in defined.get(symbol, ()):
                if definer != name:
                    edges[name][definer].add(symbol)
    circles = [c for c in components(sorted(undefined), edges) if len(c) > 1]
    print(f'{len(circles)} circle(s) of calls between files')
    for circle in circles:
        print('circle:', ', '.join(circle))
        for caller in circle:
            for callee in circle:
                if callee in edges[caller]:
                    print(f'  {caller} -> {callee}: ' + ', '.join(demangled(edges[caller][callee])))
    if allowed:
        unexpected = [c for c in circles if c not in allowed]
        for circle in unexpected:
            print('unexpected circle:', ', '.join(circle), file=sys.stderr)
        if unexpected:
            sys.exit(1)


if __name__ == '__main__':
    main()
