#!/usr/bin/python3
"""A folder shown again through FUSE as a drive blind to case shows it, for the tests.

A name finds the file of any spelling that upper-cases alike, character by character, as exFAT's
up-case table compares names (Ä and ä, Ж and ж); the spelling first given is kept. Each spelling
is a node of its own, as fusefat gives them. Like fusefat it has no links and no unnamed files.

    case_blind_fs.py -f -o root=FOLDER MOUNT_POINT
"""
import os

import fuse
from fuse import Fuse

fuse.fuse_python_api = (0, 2)


def upper(name):
    return ''.join(c.upper() if len(c.upper()) == 1 else c for c in name)


class CaseBlind(Fuse):
    def real(self, path):
        """The path below the root with each component spelled as the folder holds it."""
        real = self.root
        for part in path.split('/'):
            if not part:
                continue
            if not os.path.lexists(os.path.join(real, part)):
                try:
                    names = os.listdir(real)
                except OSError:
                    names = []
                part = next((n for n in names if upper(n) == upper(part)), part)
            real = os.path.join(real, part)
        return real

    def getattr(self, path):
        return os.lstat(self.real(path))

    def readdir(self, path, offset):
        for name in ['.', '..'] + os.listdir(self.real(path)):
            yield fuse.Direntry(name)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, user, group):
        os.chown(self.real(path), user, group)

    def truncate(self, path, length):
        os.truncate(self.real(path), length)

    def utimens(self, path, accessed, modified):
        os.utime(self.real(path), ns=(accessed.tv_sec * 10**9 + accessed.tv_nsec,
                                      modified.tv_sec * 10**9 + modified.tv_nsec))

    def statfs(self):
        return os.statvfs(self.root)

    def main(self, *args, **kw):
        server = self

        class File:
            def __init__(self, path, flags, *mode):
                self.fd = os.open(server.real(path), flags, *mode)

            def read(self, length, offset):
                return os.pread(self.fd, length, offset)

            def write(self, data, offset):
                return os.pwrite(self.fd, data, offset)

            def fgetattr(self):
                return os.fstat(self.fd)

            def ftruncate(self, length):
                os.ftruncate(self.fd, length)

            def fsync(self, data_only):
                os.fsync(self.fd)

            def release(self, flags):
                os.close(self.fd)

        self.file_class = File
        return Fuse.main(self, *args, **kw)


def main():
    server = CaseBlind(dash_s_do='setsingle')
    server.multithreaded = False
    server.parser.add_option(mountopt='root', metavar='PATH')
    server.parse(values=server, errex=1)
    server.main()


if __name__ == '__main__':
    main()
