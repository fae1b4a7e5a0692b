#!/usr/bin/env python3
"""Writes a test archive from a JSON description, hostile entries included.

{"format": "zip" | "tar" | "tar.gz",
 "entries": [{"name": "a/b.txt", "data": "text" | "data_hex": "00ff" | "size": bytes of "x"
              | "source": path of a file to copy,
              "type": "file" | "dir" | "symlink" | "hardlink" | "chardev" | "fifo",
              "target": "for links", "mode": 420}]}
"""
import io
import json
import sys
import tarfile
import zipfile


def data_of(e):
    if "source" in e:
        with open(e["source"], "rb") as f:
            return f.read()
    if "data_hex" in e:
        return bytes.fromhex(e["data_hex"])
    if "size" in e:
        return b"x" * e["size"]
    return e.get("data", "").encode()


def write_tar(spec, out, mode):
    with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as t:
        for e in spec["entries"]:
            kind = e.get("type", "file")
            info = tarfile.TarInfo(e["name"])
            info.mtime = 1700000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = e.get("mode", 0o755)
                t.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = e["target"]
                t.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = e["target"]
                t.addfile(info)
            elif kind == "chardev":
                info.type = tarfile.CHRTYPE
                info.devmajor, info.devminor = 1, 3
                t.addfile(info)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
                t.addfile(info)
            else:
                data = data_of(e)
                info.size = len(data)
                info.mode = e.get("mode", 0o644)
                t.addfile(info, io.BytesIO(data))


def write_zip(spec, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in spec["entries"]:
            kind = e.get("type", "file")
            zi = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
            zi.create_system = 3
            if kind == "dir":
                zi.external_attr = (0o40000 | e.get("mode", 0o755)) << 16 | 0x10
                z.writestr(zi, b"")
            elif kind == "symlink":
                zi.external_attr = (0o120000 | 0o777) << 16
                z.writestr(zi, e["target"].encode())
            else:
                zi.external_attr = (0o100000 | e.get("mode", 0o644)) << 16
                zi.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(zi, data_of(e))


def main():
    spec = json.load(open(sys.argv[1], encoding="utf-8"))
    fmt = spec.get("format", "zip")
    if fmt == "zip":
        write_zip(spec, sys.argv[2])
    elif fmt == "tar":
        write_tar(spec, sys.argv[2], "w")
    elif fmt == "tar.gz":
        write_tar(spec, sys.argv[2], "w:gz")
    else:
        raise SystemExit("unknown format " + fmt)


if __name__ == "__main__":
    main()
