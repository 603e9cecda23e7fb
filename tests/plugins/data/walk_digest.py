#!/usr/bin/python3
# The plugin folder walk written plainly: prints the metadata fingerprint and the content digest
# of the folder given as argument, one per line, to compare with the program's.
import hashlib, os, stat, struct, sys

def walk(folder, prefix, depth, out):
    for name in os.listdir(folder):
        if name == b".git" or (depth == 0 and name.startswith(b".staging-")):
            continue
        rel = (prefix + "/" if prefix else "") + name.decode("utf-8", "replace")
        path = os.path.join(folder, name)
        if stat.S_ISLNK(os.lstat(path).st_mode):
            path = os.path.realpath(path, strict=True)
        st = os.stat(path)
        if stat.S_ISDIR(st.st_mode):
            out.append((rel, path, st, True))
            walk(path, rel, depth + 1, out)
        elif stat.S_ISREG(st.st_mode):
            out.append((rel, path, st, False))

entries = []
walk(os.fsencode(sys.argv[1]), "", 0, entries)
entries.sort(key=lambda e: e[0].encode())
fingerprint, digest = hashlib.sha256(), hashlib.sha256()
for rel, path, st, is_folder in entries:
    size = 0 if is_folder else st.st_size
    head = rel.encode() + b"\0" + struct.pack("<Q", size)
    ctime_sec, ctime_nsec = divmod(st.st_ctime_ns, 10**9)
    fingerprint.update(head + max(st.st_mtime_ns, 0).to_bytes(16, "little")
                       + struct.pack("<qqQ", ctime_sec, ctime_nsec, st.st_ino))
    if not is_folder:
        with open(path, "rb") as f:
            digest.update(head + f.read())
print(fingerprint.hexdigest())
print(digest.hexdigest())
