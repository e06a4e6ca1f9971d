#!/usr/bin/python3
# Kills `tamsel` with SIGKILL at random moments of AppImage operations (an
# install, an install over an installed version that archives it and prunes
# the oldest archive, a reinstall, a rollback, a removal, an update fetched
# from a loopback server), starts it again
# each time and checks from the files and the state database that every app
# is exactly as before the operation or exactly as after it: rows, files,
# desktop entries, icons, command links and archives in agreement, nothing
# under a hidden or staging name, the journal empty, no extraction directory
# left in the temporary directory. Every other run slows each rename, unlink
# and fsync by 100 ms (an LD_PRELOAD shim), so that kills land between the
# file steps; a quarter of those also kill the next start while it recovers.
#
#   bench/appimage_kill.py path/to/tamsel [runs per operation] [seed]
#
# Runs as root; the daemon runs as user 65534 on a private session bus. Prints
# per operation and mode how many kills there were, how many left something
# broken, and how many of them landed in the middle of the operation. A
# broken run's home is kept under the work directory, which is then kept.
#
# Last runs (debug and release builds, 470 kills, 230 of the 370 tallied in the
# middle of an operation): none broken; with the start's recovery taken out,
# 18 of 30.
import functools
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

UID = 65534
NAME = "io.quillmoor.Store.User"
OBJECT = "/io/quillmoor/Store/User"
EXTRACT_PREFIX = "quillmoor-appimage-extract-"
SETTLED = 0.7  # seconds an operation's end state must hold before it counts as done

SLOW_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
static void nap(void) { struct timespec t = {0, 100000000}; nanosleep(&t, 0); }
#define WRAP(ret, name, params, args) \
  ret name params { static ret (*real) params; if (!real) real = dlsym(RTLD_NEXT, #name); nap(); return real args; }
WRAP(int, rename, (const char* a, const char* b), (a, b))
WRAP(int, renameat, (int d1, const char* a, int d2, const char* b), (d1, a, d2, b))
WRAP(int, renameat2, (int d1, const char* a, int d2, const char* b, unsigned f), (d1, a, d2, b, f))
WRAP(int, unlink, (const char* a), (a))
WRAP(int, unlinkat, (int d, const char* a, int f), (d, a, f))
WRAP(int, fsync, (int fd), (fd))
WRAP(int, fdatasync, (int fd), (fd))
"""


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True)


class Bench:
    def __init__(self, binary, seed):
        self.work = tempfile.mkdtemp(prefix="appimage-kill-")
        os.chmod(self.work, 0o755)
        self.src = self.work + "/src"
        self.home = self.work + "/home"
        self.tmp = self.work + "/tmp"
        self.rng = random.Random(seed)
        self.pids = set()  # processes this bench started and has not reaped
        self.bus_pid = None
        self.binary = self.work + "/tamsel"  # reachable by user 65534 whatever the build tree's permissions
        shutil.copyfile(binary, self.binary)
        os.chmod(self.binary, 0o755)
        with open(self.work + "/slow.c", "w") as f:
            f.write(SLOW_SHIM)
        self.shim = self.work + "/slow.so"
        run("cc", "-O2", "-shared", "-fPIC", "-o", self.shim, self.work + "/slow.c", "-ldl")
        os.chmod(self.shim, 0o755)

    # --- files and buses -------------------------------------------------------------

    def build_appimages(self):
        """Demo 1.0 to 3.0 with a desktop entry, icons and metadata; Tool without an entry, and a rebuilt Tool."""
        build = self.work + "/build"
        os.makedirs(build)
        with open(build + "/runtime.c", "w") as f:
            f.write("int main(void) { return 0; }\n")
        run("cc", "-O0", "-o", build + "/runtime", build + "/runtime.c")

        def appimage(output, files):
            tree = build + "/tree"
            shutil.rmtree(tree, ignore_errors=True)
            for path, content in files.items():
                os.makedirs(os.path.dirname(tree + "/" + path), exist_ok=True)
                with open(tree + "/" + path, "wb") as f:
                    f.write(content.encode() if isinstance(content, str) else content)
            image = build + "/image.squashfs"
            if os.path.exists(image):
                os.unlink(image)
            run("mksquashfs", tree, image, "-noappend", "-all-root", "-no-xattrs", "-quiet", "-no-progress")
            with open(output, "wb") as out, open(build + "/runtime", "rb") as elf, open(image, "rb") as img:
                out.write(elf.read())
                out.write(img.read())
            os.chmod(output, 0o755)

        os.makedirs(self.src + "/tool")
        for version in ["1.0", "2.0", "3.0"]:
            appimage(self.src + "/Demo-%s.AppImage" % version, {
                "Demo.desktop": "[Desktop Entry]\nType=Application\nName=Demo App\nExec=demo %U\nIcon=demo\n"
                                "Categories=Utility;\nX-AppImage-Version=" + version + "\n",
                "usr/share/icons/hicolor/48x48/apps/demo.png": b"\x89PNG\r\n\x1a\n48-" + version.encode(),
                "usr/share/icons/hicolor/scalable/apps/demo.svg": "<svg/>" + version,
                ".DirIcon": "PNG-DIRICON",
                "usr/bin/demo": "#!/bin/sh\n",
                "usr/share/metainfo/org.example.Demo.metainfo.xml":
                    "<?xml version=\"1.0\"?>\n<component type=\"desktop-application\"><id>org.example.Demo</id>"
                    "<name>Demo</name><summary>Does things " + version + "</summary>"
                    "<description><p>Long.</p></description><icon type=\"stock\">demo</icon></component>\n",
            })
        os.makedirs(self.src + "/web")
        appimage(self.src + "/Tool.AppImage.1", {"usr/bin/tool": "tool"})
        appimage(self.src + "/Tool.AppImage.2", {"usr/bin/tool": "tool, rebuilt"})
        run("chmod", "-R", "a+rX", self.src)

    def start_bus(self):
        d = self.work + "/bus"
        os.makedirs(d)
        with open(d + "/bus.conf", "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=%s/socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="root"/><allow user="%d"/><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>""" % (d, UID))
        out = run("dbus-daemon", "--config-file=" + d + "/bus.conf", "--fork", "--nopidfile", "--nosyslog",
                  "--print-address=1", "--print-pid=1").stdout.split("\n")
        self.address, self.bus_pid = out[0], int(out[1])

    def serve(self):
        """Serves the directory src/web on a loopback port."""

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=self.src + "/web")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.web = "http://127.0.0.1:%d" % self.server.server_address[1]

    def call(self, member, *args):
        argv = ["busctl", "--address=" + self.address, "--timeout=120", "call", NAME, OBJECT, NAME, member]
        if args:
            argv += ["s" * len(args)] + list(args)
        return subprocess.run(argv, capture_output=True, text=True)

    # --- the daemon --------------------------------------------------------------------

    def start(self, slow, wait=True):
        env = ["PATH=" + os.environ["PATH"], "HOME=" + self.home, "XDG_CONFIG_HOME=" + self.home + "/.config",
               "XDG_DATA_HOME=" + self.home + "/.local/share", "DBUS_SESSION_BUS_ADDRESS=" + self.address,
               "TMPDIR=" + self.tmp, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"]
        if slow:
            env.append("LD_PRELOAD=" + self.shim)
        with open(self.work + "/tamsel.log", "a") as log:
            proc = subprocess.Popen(["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups", "env",
                                     "-i"] + env + [self.binary], stdout=log, stderr=subprocess.STDOUT)
        self.pids.add(proc.pid)
        deadline = time.time() + 120
        while wait and self.call("Ping").returncode != 0:
            if proc.poll() is not None or time.time() > deadline:
                self.end(proc, signal.SIGKILL)
                raise RuntimeError("tamsel did not come online; see " + self.work + "/tamsel.log")
            time.sleep(0.05)
        return proc

    def end(self, proc, sig):
        proc.send_signal(sig)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self.pids.discard(proc.pid)

    # --- state -------------------------------------------------------------------------

    def read(self):
        """Every file and link of the scope's directories, the rows (times left out) and the journal."""
        data = self.home + "/.local/share"
        files = {}
        for top in [data + "/AppImages", data + "/applications", data + "/icons", self.home + "/.local/bin"]:
            for base, dirs, names in os.walk(top):
                for name in names + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
                    path = os.path.join(base, name)
                    if os.path.islink(path):
                        files[path] = "-> " + os.readlink(path)
                    elif os.path.isfile(path):
                        with open(path, "rb") as f:
                            files[path] = hashlib.sha256(f.read()).hexdigest()[:16]
        db = sqlite3.connect("file:%s/quillmoor-store/state.db?mode=ro" % data, uri=True)
        try:
            apps = db.execute("SELECT name, display_name, appimage_path, desktop_file, icon_paths, source_url, "
                              "zsync_url, version, update_provider, update_config, bin_symlink, appstream_json, "
                              "appstream_summary, appstream_icon FROM appimages ORDER BY name").fetchall()
            archives = db.execute("SELECT name, version, path FROM appimage_versions ORDER BY name, version").fetchall()
            journal = db.execute("SELECT name, seq, step, path, other FROM appimage_journal").fetchall()
        finally:
            db.close()
        extract = sorted(n for n in os.listdir(self.tmp) if n.startswith(EXTRACT_PREFIX))
        return {"files": files, "apps": apps, "archives": archives, "journal": journal, "extract": extract}

    @staticmethod
    def faults(state):
        """Rows and files that disagree, files no row names, a pending journal, extraction directories."""
        out = []
        named = set()
        for name, _, path, desktop, icons, _, _, _, _, _, link, *_ in state["apps"]:
            named.update(p for p in [path, desktop, link] + ((json.loads(icons) if icons else None) or []) if p)
            if link and state["files"].get(link) != "-> " + path:
                out.append("link %s is %s, not to %s" % (link, state["files"].get(link), path))
        named.update(path for _, _, path in state["archives"])
        out += ["missing " + p for p in sorted(named) if p not in state["files"]]
        out += ["left over " + p for p in sorted(state["files"]) if p not in named]
        if state["journal"]:
            out.append("journal: %s" % state["journal"])
        if state["extract"]:
            out.append("extraction directories: %s" % state["extract"])
        return out

    def wait_done(self, before, limit=120):
        """The state once it has left `before`, holds no journal or extraction directory, and settled."""
        deadline = time.time() + limit
        last, since = None, 0.0
        while time.time() < deadline:
            try:
                state = self.read()
            except sqlite3.Error:
                state = None
            if state and state != before and not state["journal"] and not state["extract"]:
                if state != last:
                    last, since = state, time.time()
                elif time.time() - since > SETTLED:
                    return state, since
            time.sleep(0.01)
        raise RuntimeError("the operation did not end")

    # --- scenarios ---------------------------------------------------------------------

    def install(self, path):
        before = self.read()
        done = self.call("Install", path, "appimage")
        if done.returncode != 0:
            raise RuntimeError(done.stderr)
        self.wait_done(before)

    def arrange(self, label):
        """The home that `label`'s operation starts from, kept as a template."""
        shutil.rmtree(self.home, ignore_errors=True)
        config = self.home + "/.config/quillmoor/store"
        os.makedirs(config)
        with open(config + "/store.toml", "w") as f:
            f.write('[poller]\ninterval = "0s"\n')
        with open(config + "/appimage.toml", "w") as f:
            f.write('versions_kept = %d\nconflict = "replace"\n' % (1 if label in ("replace", "rollback") else 2))
        run("chown", "-R", "%d:%d" % (UID, UID), self.home)
        os.chmod(self.home, 0o700)
        self.reset_tmp()
        proc = self.start(False)
        if label == "update":
            shutil.copyfile(self.src + "/Demo-1.0.AppImage", self.src + "/web/Demo.AppImage")
            self.install(self.web + "/Demo.AppImage")
        elif label == "reinstall":
            shutil.copyfile(self.src + "/Tool.AppImage.1", self.src + "/tool/Tool.AppImage")
            self.install(self.src + "/tool/Tool.AppImage")
            self.install(self.src + "/Demo-1.0.AppImage")
        elif label != "install":
            self.install(self.src + "/Demo-1.0.AppImage")
            time.sleep(1.1)  # archive times are whole seconds
            self.install(self.src + "/Demo-2.0.AppImage")
        self.end(proc, signal.SIGTERM)
        # The file it came from changed since: the reinstall or the update brings the change.
        if label == "reinstall":
            shutil.copyfile(self.src + "/Tool.AppImage.2", self.src + "/tool/Tool.AppImage")
        if label == "update":
            shutil.copyfile(self.src + "/Demo-2.0.AppImage", self.src + "/web/Demo.AppImage")
        run("cp", "-a", self.home, self.work + "/template-" + label)

    def operation(self, label):
        return {
            "install": ("Install", self.src + "/Demo-3.0.AppImage", "appimage"),
            "replace": ("Install", self.src + "/Demo-3.0.AppImage", "appimage"),
            "reinstall": ("Reinstall", "Tool", "appimage"),
            "rollback": ("RollbackAppImage", "Demo", "1.0"),
            "removal": ("Uninstall", "Demo", "appimage"),
            "update": ("ApplyUpdate", "Demo", "appimage"),
        }[label]

    def reset_tmp(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)

    def restore(self, label):
        shutil.rmtree(self.home, ignore_errors=True)
        run("cp", "-a", self.work + "/template-" + label, self.home)
        self.reset_tmp()

    def begin(self, label):
        """Calls the operation on a thread of its own: a rollback's call lasts as long as the rollback."""
        threading.Thread(target=self.call, args=self.operation(label), daemon=True).start()

    def scenario(self, label, runs, results, broken):
        self.arrange(label)
        self.restore(label)
        before = self.read()
        if self.faults(before):
            raise RuntimeError("%s starts broken: %s" % (label, self.faults(before)))
        after, took = None, {}
        for slow in (False, True):
            self.restore(label)
            proc = self.start(slow)
            began = time.time()
            self.begin(label)
            state, changed = self.wait_done(before)
            took[slow] = changed - began
            self.end(proc, signal.SIGTERM)
            if self.faults(state) or (after is not None and state != after):
                raise RuntimeError("%s ends broken or differently: %s" % (label, self.faults(state)))
            after = state
        print("%s: the operation takes %.2f s, %.2f s slowed" % (label, took[False], took[True]), flush=True)
        for i in range(runs):
            slow = i % 2 == 1
            self.restore(label)
            proc = self.start(slow)
            delay = self.rng.uniform(0, took[slow] * 1.1)
            self.begin(label)
            time.sleep(delay)
            self.end(proc, signal.SIGKILL)
            try:
                cut = self.read()
                mid = (cut != before and cut != after) or bool(cut["journal"] or cut["extract"])
            except sqlite3.Error:
                mid = True
            if slow and self.rng.random() < 0.25:
                recovering = self.start(True, wait=False)
                time.sleep(self.rng.uniform(0, 1.0))
                self.end(recovering, signal.SIGKILL)
            self.end(self.start(False), signal.SIGTERM)
            state = self.read()
            faults = self.faults(state)
            ended = "before" if state == before else "after" if state == after else None
            r = results.setdefault((label, "slowed" if slow else "plain"),
                                   {"killed": 0, "broken": 0, "mid": 0, "before": 0, "after": 0})
            r["killed"] += 1
            r["mid"] += mid
            if ended and not faults:
                r[ended] += 1
                continue
            r["broken"] += 1
            kept = "%s/broken-%s-%d" % (self.work, label, i)
            run("cp", "-a", self.home, kept)
            broken.append(kept)
            print("BROKEN %s run %d (%s, kill after %.3f s): %s %s" % (
                label, i, "slowed" if slow else "plain", delay, ended or "neither before nor after", faults),
                flush=True)

    def close(self, keep):
        for pid in list(self.pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.bus_pid:
            os.kill(self.bus_pid, signal.SIGTERM)
        if getattr(self, "server", None):
            self.server.shutdown()
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    if len(sys.argv) < 2 or os.geteuid() != 0:
        sys.exit("usage (as root): appimage_kill.py path/to/tamsel [runs per operation] [seed]")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    bench = Bench(os.path.abspath(sys.argv[1]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    results, broken = {}, []
    try:
        bench.build_appimages()
        bench.start_bus()
        bench.serve()
        for label in ["install", "replace", "reinstall", "rollback", "removal", "update"]:
            bench.scenario(label, runs, results, broken)
    finally:
        bench.close(keep=bool(broken))
    print("\nkilled / broken (ended before, after; kills that landed mid-operation)")
    for (label, mode), r in sorted(results.items()):
        print("  %-10s %-7s %3d / %d  (%d, %d; %d mid)" % (label, mode, r["killed"], r["broken"], r["before"],
                                                          r["after"], r["mid"]))
    if broken:
        print("broken homes kept in:\n  " + "\n  ".join(broken))
        sys.exit(1)


if __name__ == "__main__":
    main()
