"""A CMake build folder of this project, read from outside the build: the
values of its cache (CMakeCache.txt) and where its targets' files lie
(vantrel-targets.txt, which cmake/build_tree.cmake writes).

  python3 -m vantrel.build_tree FOLDER cache NAME     prints a cache value
  python3 -m vantrel.build_tree FOLDER target NAME    prints a target's file

Either exits 1, with nothing printed, where the folder has no such value.
"""
import pathlib
import sys


class BuildTree:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)

    def configured(self):
        return (self.folder / "CMakeCache.txt").is_file()

    def cache(self, name):
        """The value of the cache entry `name` ("NAME:TYPE=value"), or None."""
        if not self.configured():
            return None
        for line in (self.folder / "CMakeCache.txt").read_text().splitlines():
            key, _, value = line.partition("=")
            if key.partition(":")[0] == name:
                return value
        return None

    def targets(self):
        """{target name: path of its file} of the programs and libraries."""
        listing = self.folder / "vantrel-targets.txt"
        if not listing.is_file():
            return {}
        return {name: pathlib.Path(path) for name, _, path in
                (line.partition("\t") for line in listing.read_text().splitlines() if line)}

    def target(self, name):
        """The file of the target `name`, or None where the tree has none."""
        return self.targets().get(name)


def main(argv):
    if len(argv) != 4 or argv[2] not in ("cache", "target"):
        print("usage: python3 -m vantrel.build_tree FOLDER cache|target NAME", file=sys.stderr)
        return 64
    tree = BuildTree(argv[1])
    value = tree.cache(argv[3]) if argv[2] == "cache" else tree.target(argv[3])
    if value is None:
        return 1
    print(value)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
