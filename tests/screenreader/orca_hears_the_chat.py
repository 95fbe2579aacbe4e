#!/usr/bin/python3
"""Runs the real client under Debian's Orca and records what Orca says.

A desktop of its own: Xvfb, a D-Bus session, the accessibility bus, a
speech-dispatcher whose only voice writes each utterance to a file, Orca,
a local vortenix-server and the client. A second connection, "Алиса",
posts a public line, a private line, comes and goes; with the keyboard
focus in the input line, the transcript and the user list in turn, the
script checks that Orca spoke each of them, through speech-dispatcher.

    orca_hears_the_chat.py CLIENT SERVER [--keep DIR]

Exit status 0 when everything was spoken, 1 when something was not (what
was and was not is printed), 77 when Orca or its parts are not installed.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
NEEDED = ["Xvfb", "dbus-daemon", "orca", "speech-dispatcher"]


def wait_for(what, predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError("timed out waiting for " + what)


class Peer:
    """A raw chat connection that answers the server as a client does."""

    def __init__(self, port, nick):
        self.nick = nick
        self.heard = b""
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(5)
        first = self.sock.recv(65536)
        if not first.startswith(b"#N"):
            raise RuntimeError("the server did not ask for a nick: %r" % first)
        self.sock.sendall(b"#N" + nick.encode("cp1251"))
        time.sleep(0.3)
        self.drain()

    def drain(self):
        self.sock.settimeout(0.05)
        try:
            while True:
                got = self.sock.recv(65536)
                if not got:
                    break
                self.heard += got
        except (socket.timeout, BlockingIOError):
            pass
        self.sock.settimeout(5)

    def last_list(self):
        """The names of the newest user list it was sent."""
        self.drain()
        at = self.heard.rfind(b"#U")
        return self.heard[at + 2:].decode("cp1251", errors="replace").split(";") if at >= 0 else []

    def say(self, message):
        self.sock.sendall(message.encode("cp1251"))
        time.sleep(0.2)
        self.drain()

    def close(self):
        self.sock.close()


class Desktop:
    def __init__(self, root, keep):
        self.root = root
        self.keep = keep
        self.procs = []
        self.env = dict(os.environ)

    def start(self, name, argv, **kw):
        log = open(os.path.join(self.root, name + ".log"), "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=self.env, **kw)
        self.procs.append((name, proc))
        return proc

    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def set_up_speech(root):
    """A speech-dispatcher whose one module writes what it is given."""
    conf = os.path.join(root, "speechd")
    os.makedirs(os.path.join(conf, "modules"))
    spoken = os.path.join(root, "spoken.txt")
    with open(os.path.join(conf, "speechd.conf"), "w") as f:
        f.write('AddModule "record" "sd_generic" "record.conf"\n')
        f.write('DefaultModule record\n')
        f.write('LanguageDefaultModule "ru" "record"\n')
        f.write('LanguageDefaultModule "en" "record"\n')
        f.write('DefaultLanguage "ru"\n')
        # Nothing is played: the module writes text. The audio it opens all
        # the same is ALSA's null device (see .asoundrc).
        f.write('AudioOutputMethod "alsa"\n')
    with open(os.path.join(conf, "modules", "record.conf"), "w") as f:
        f.write('GenericExecuteSynth "printf \'%%s\\\\n\' \\\'$DATA\\\' >> %s"\n' % spoken)
        f.write('GenericLanguage "ru" "ru" "utf-8"\n')
        f.write('GenericLanguage "en" "en" "utf-8"\n')
        f.write('AddVoice "ru" "MALE1" "ru"\n')
        f.write('AddVoice "en" "MALE1" "en"\n')
    return conf, spoken


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client")
    parser.add_argument("server")
    parser.add_argument("--keep", help="keep logs and the spoken text in this folder")
    args = parser.parse_args()
    args.client = os.path.abspath(args.client)
    args.server = os.path.abspath(args.server)

    missing = [tool for tool in NEEDED if not shutil.which(tool)]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    try:
        import gi  # noqa: F401
        gi.require_version("Atspi", "2.0")
    except (ImportError, ValueError):
        print("skipped: python3-gi with Atspi is not installed")
        return SKIP

    root = args.keep or tempfile.mkdtemp(prefix="vortenix-orca-")
    os.makedirs(root, exist_ok=True)
    desk = Desktop(root, args.keep)
    try:
        return run(desk, args)
    finally:
        desk.stop()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def run(desk, args):
    root = desk.root
    env = desk.env
    for sub in ("home", "runtime", "work/data", "work/Log", "work/news"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.chmod(os.path.join(root, "runtime"), 0o700)
    env.update({
        "HOME": os.path.join(root, "home"),
        "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
        "XDG_CONFIG_HOME": os.path.join(root, "home", ".config"),
        "XDG_DATA_HOME": os.path.join(root, "home", ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(root, "home", ".cache"),
        "LANGUAGE": "ru",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "NO_AT_BRIDGE": "0",
        "GTK_MODULES": "",
    })
    for var in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"):
        env.pop(var, None)

    # Display
    read_fd, write_fd = os.pipe()
    desk.start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
               pass_fds=(write_fd,))
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        env["DISPLAY"] = ":" + f.readline().strip()

    # Session bus
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         env=env, capture_output=True, text=True, check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
    desk.procs.append(("dbus", _Pid(int(bus[1]))))
    os.environ.update(env)  # for this script's own view of the bus

    with open(os.path.join(env["HOME"], ".asoundrc"), "w") as f:
        f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
    conf, spoken = set_up_speech(root)
    speechd_dir = os.path.join(env["XDG_RUNTIME_DIR"], "speech-dispatcher")
    os.makedirs(speechd_dir, exist_ok=True)
    desk.start("speechd", ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", conf,
                           "--communication-method", "unix_socket",
                           "--socket-path", os.path.join(speechd_dir, "speechd.sock")])
    wait_for("speech-dispatcher", lambda: os.path.exists(os.path.join(speechd_dir, "speechd.sock")))

    orca_log = os.path.join(root, "orca-debug.txt")
    desk.start("orca", ["orca", "--replace", "--debug-file", orca_log])

    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def a11y_enabled():
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                              "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"],
                             env=env, capture_output=True, text=True).stdout
        return "true" in out
    wait_for("Orca to switch accessibility on", a11y_enabled, 30)
    wait_for("Orca to start", lambda: os.path.exists(orca_log) and "ORCA: User Settings Loaded" in open(orca_log, errors="replace").read(), 30)

    # Chat server and client
    # Ports of the system's choosing and a state folder of this run's: a
    # server already running here keeps its ports and its key.
    state = os.path.join(root, "server-state")
    desk.start("server", [args.server, "--listen", "127.0.0.1", "--port", "0", "--tls-port", "0",
                          "--state-dir", state])
    server_log = os.path.join(root, "server.log")

    def listening_port():
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", open(server_log, errors="replace").read())
        return int(found.group(1)) if found else None
    wait_for("the server to listen", listening_port, 10)
    port = listening_port()

    # The client over TLS, the server's key pinned as a user's yes would
    # have: its nick is bound to its key, so the room's past comes back.
    def tls_place():
        found = re.search(r"TLS on 127\.0\.0\.1:(\d+), key (SHA256:\S+)", open(server_log, errors="replace").read())
        return (int(found.group(1)), found.group(2)) if found else None
    tls_port, fingerprint = wait_for("the server's TLS port", tls_place, 10)
    work = os.path.join(root, "work")
    shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data")
    for name in os.listdir(shipped):
        shutil.copy(os.path.join(shipped, name), os.path.join(work, "data", name))
    with open(os.path.join(work, "data", "ip.dat"), "wb") as f:
        f.write(b"127.0.0.1")
    with open(os.path.join(work, "data", "port.dat"), "wb") as f:
        f.write(str(tls_port).encode())
    with open(os.path.join(work, "data", "tls.dat"), "wb") as f:
        f.write(b"1")
    with open(os.path.join(work, "data", "servers.dat"), "wb") as f:
        f.write(("127.0.0.1:%d %s\n" % (tls_port, fingerprint)).encode())
    with open(os.path.join(work, "data", "user.dat"), "wb") as f:
        f.write("Боб".encode("cp1251"))
    desk.start("client", [args.client], cwd=work)

    def find_app():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app and app.get_name() in ("vortenix", "Vortenix"):
                return app
        return None
    app = wait_for("the client on the accessibility bus", find_app, 30)

    def find(root_obj, role, name=None):
        stack = [root_obj]
        while stack:
            obj = stack.pop()
            try:
                if obj.get_role() == role and (name is None or obj.get_name() == name):
                    return obj
                for i in range(obj.get_child_count()):
                    child = obj.get_child_at_index(i)
                    if child:
                        stack.append(child)
            except Exception:
                pass
        return None

    def press(obj):
        obj.do_action(0)  # Qt's first action of a button or a menu item presses it

    def showing(obj):
        return obj.get_state_set().contains(Atspi.StateType.SHOWING)

    start = wait_for("the splash", lambda: (lambda b: b if b and showing(b) else None)(
        find(app, Atspi.Role.PUSH_BUTTON, "Войти в чат")), 20)
    press(start)
    connect = wait_for("the Connect command", lambda: find(app, Atspi.Role.MENU_ITEM, "Connect"))
    transcript = wait_for("the transcript", lambda: find(app, Atspi.Role.TEXT, "Сообщения чата"))
    line = find(app, Atspi.Role.TEXT, "Сообщение")
    users = find(app, Atspi.Role.LIST, "Чатовцы")
    press(connect)
    wait_for("the user list", lambda: users.get_child_count() > 0, 10)

    def spoken_so_far():
        # speech-dispatcher hands long texts to the voice in pieces.
        try:
            with open(spoken, encoding="utf-8", errors="replace") as f:
                return " ".join(f.read().split())
        except FileNotFoundError:
            return ""

    def quiet():
        settled = spoken_so_far()
        time.sleep(1.0)
        while spoken_so_far() != settled:
            settled = spoken_so_far()
            time.sleep(1.0)
        return len(settled)

    def focus(target, where):
        target.grab_focus()
        wait_for("the focus in " + where, lambda: target.get_state_set().contains(Atspi.StateType.FOCUSED), 5)
        # What Orca says of the focus comes first; only what follows counts.
        return quiet()

    def heard_since(before, expected, timeout=15):
        try:
            wait_for("Orca", lambda: all(e in spoken_so_far()[before:] for e in expected), timeout)
        except TimeoutError:
            pass
        return spoken_so_far()[before:]

    def notebook_text():
        press(find(app, Atspi.Role.MENU_ITEM, "Зап.книжка"))
        frame = wait_for("the notebook", lambda: find(app, Atspi.Role.FRAME, "Записная книжка") or
                         find(app, Atspi.Role.DIALOG, "Записная книжка"))
        return wait_for("the notebook's text", lambda: find(frame, Atspi.Role.TEXT))

    failures = []
    cases = [("the input line", lambda: line), ("the transcript", lambda: transcript),
             ("the user list", lambda: users), ("another window, the notebook", notebook_text)]
    for number, (where, reach) in enumerate(cases, 1):
        before = focus(reach(), where)
        alice = Peer(port, "Алиса")
        time.sleep(0.5)
        alice.say("#MАлиса 12:0%d>;привет номер %d" % (number, number))
        alice.say("#PБоб;Алиса 12:0%d>;тайна номер %d" % (number, number))
        alice.close()
        expected = ["Вход в чат: Алиса", "Алиса: привет номер %d" % number,
                    "Алиса лично вам: тайна номер %d" % number, "Выход из чата: Алиса"]
        said = heard_since(before, expected)
        print("--- focus in %s, Orca said:\n%s" % (where, said or "(nothing)"))
        failures += ["%s: %r not spoken" % (where, e) for e in expected if e not in said]

    # Many lines at once are told as a count, not one by one.
    before = quiet()
    alice = Peer(port, "Алиса")
    time.sleep(0.5)
    burst = 20
    for i in range(burst):
        alice.sock.sendall(("#MАлиса 12:10>;поток %d" % i).encode("cp1251"))
        time.sleep(0.03)
    time.sleep(2.0)
    alice.close()
    said = heard_since(before, ["Выход из чата: Алиса", "поток %d" % (burst - 1)])
    told = said.count("уведомление")
    print("--- %d lines at once, Orca said (%d notifications):\n%s" % (burst, told, said or "(nothing)"))
    if "Новых сообщений" not in said or told > 8 or "поток %d" % (burst - 1) not in said:
        failures.append("%d lines at once: %d notifications, no count or not the newest" % (burst, told))

    # What the room said while the user was away is told once, not line
    # by line.
    disconnect = find(app, Atspi.Role.MENU_ITEM, "Disconnect")
    press(disconnect)
    wait_for("the user list to empty", lambda: users.get_child_count() == 0, 10)
    # Said once the server has let the client go: Алиса's list has no Боб.
    alice = Peer(port, "Алиса")
    wait_for("the server to see the client go", lambda: "Боб" not in alice.last_list(), 10)
    for i in range(3):
        alice.say("#MАлиса 12:2%d>;прошлое номер %d" % (i, i))
    alice.close()
    before = quiet()
    press(connect)
    summary = "пока вас не было: 3 сообщения"
    said = heard_since(before, [summary])
    print("--- back after three lines, Orca said:\n%s" % (said or "(nothing)"))
    if said.count(summary) != 1 or "прошлое номер" in said:
        failures.append("the past: %r spoken %d times, or its lines one by one" % (summary, said.count(summary)))

    # A forbidden word blocks the line: from then on it offers nothing to
    # edit. libatspi keeps an object's interfaces from its first answer and
    # no event says they changed, so the line is asked afresh.
    Atspi.EditableText.set_text_contents(line, "лох")
    wait_for("the guard to block the line", lambda: line.get_state_set().contains(Atspi.StateType.READ_ONLY), 10)
    line.clear_cache()
    offered = line.get_interfaces()
    print("--- the blocked line offers:", ", ".join(offered))
    if "EditableText" in offered:
        failures.append("the blocked input line still offers EditableText")

    for failure in failures:
        print("NOT SPOKEN:", failure)
    return 1 if failures else 0


class _Pid:
    def __init__(self, pid):
        self.pid = pid

    def poll(self):
        try:
            os.kill(self.pid, 0)
            return None
        except ProcessLookupError:
            return 0

    def terminate(self):
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass

    def wait(self, timeout=None):
        return 0

    def kill(self):
        self.terminate()


if __name__ == "__main__":
    sys.exit(main())
