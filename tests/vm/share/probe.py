"""Reads one thing in the guest for the host; exit status 100 when it ran and found nothing, any
other failure is a failure. Usage: probe.py file PATH (its inode, then its text) | open PATH (opened,
or the error's name, opening it for reading and writing) | acl PATH (the access ACL as hex)"""
import errno
import os
import sys

NOTHING = 100
command, path = sys.argv[1:]
if command == "file":
    try:
        f = open(path)
    except FileNotFoundError:
        sys.exit(NOTHING)
    print(os.fstat(f.fileno()).st_ino)
    sys.stdout.write(f.read())
elif command == "open":
    try:
        open(path, "r+b").close()
        print("opened")
    except OSError as error:
        print(errno.errorcode.get(error.errno, error))
elif command == "acl":
    try:
        print(os.getxattr(path, "system.posix_acl_access").hex())
    except OSError as error:
        if error.errno != errno.ENODATA:
            raise
        sys.exit(NOTHING)
else:
    sys.exit(f"unknown command {command!r}")
