"""What the benchmarks read of a server's processes from /proc."""
import os
import time


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    """User and system time of these processes (with all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total


def descendants(root):
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


class CpuGroup:
    """A control group of one server's own: the CPU time of the server and of
    the session processes it forks, exited ones included. With schedule=True
    the group is also the server's single share of the CPU, as a service
    manager gives each service; otherwise scheduling stays as it was (the
    kernel's autogroups give a server that calls setsid per session one share
    per session against other work on its cores). Without a usable cgroup
    hierarchy usage() is None."""

    V1 = "/sys/fs/cgroup"

    def __init__(self, name, pids, schedule=False):
        self.dirs, self._usage = [], None
        try:
            self._make("wexa-bench-%s-%d" % (name, os.getpid()), pids, schedule)
        except OSError:
            self.remove()
            self.dirs, self._usage = [], None

    def _make(self, name, pids, schedule):
        acct, cpu = os.path.join(self.V1, "cpuacct"), os.path.join(self.V1, "cpu")
        if os.path.exists(os.path.join(acct, "cpuacct.usage")):
            joint = os.path.realpath(acct) == os.path.realpath(cpu)
            if joint and not schedule:
                return  # one group would move the server's scheduling too
            wanted = [acct] + ([cpu] if schedule and not joint else [])
            for base in wanted:
                self._join(os.path.join(base, name), pids)
            self._usage = (os.path.join(acct, name, "cpuacct.usage"), 1e-9)
        elif os.path.exists(os.path.join(self.V1, "cgroup.controllers")):
            # Unified hierarchy: a child group schedules on its own only where
            # the root hands out the cpu controller; that is left as it is.
            with open(os.path.join(self.V1, "cgroup.subtree_control")) as f:
                cpu_on = "cpu" in f.read().split()
            if cpu_on and not schedule:
                return
            self._join(os.path.join(self.V1, name), pids)
            self._usage = (os.path.join(self.V1, name, "cpu.stat"), 1e-6)

    def _join(self, folder, pids):
        os.mkdir(folder)
        self.dirs.append(folder)
        for pid in pids:
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write(str(pid))

    def usage(self):
        """CPU seconds the group has used so far."""
        if not self._usage:
            return None
        path, scale = self._usage
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            return None
        if path.endswith("cpu.stat"):
            text = next((line.split()[1] for line in text.splitlines() if line.startswith("usage_usec")), "")
        try:
            return int(text) * scale
        except ValueError:
            return None

    def remove(self):
        """After the server stopped; its last session processes may still be
        on their way out."""
        for folder in reversed(self.dirs):
            for _ in range(50):
                try:
                    os.rmdir(folder)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.1)
        self.dirs = []
