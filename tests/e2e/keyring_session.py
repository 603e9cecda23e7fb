"""A real keyring for scripts run under dbus-run-session: gnome-keyring-daemon's Secret Service
on the private session bus, with an unlocked login keyring, read back with secret-tool and
python3-secretstorage. The program reaches it through DBUS_SESSION_BUS_ADDRESS (`bus_env`)."""

import os
import subprocess

import headless

SERVICE = "dev.ambrel.desktop"


def bus_env() -> dict[str, str]:
    """The variable a program needs to reach this bus's keyring."""
    return {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}


class Keyring:
    """gnome-keyring-daemon on the session bus, with an unlocked login keyring in `home`."""

    def __init__(self, home: headless.Home):
        self.env = home.env(bus_env())
        # The login keyring is made with the password read from standard input.
        out = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"e2e-password",
                             capture_output=True, env=self.env, timeout=30)
        if out.returncode != 0:
            raise AssertionError(out.stderr.decode())
        # The daemon claims its bus name after --unlock returns; a call before that would have
        # the bus start another daemon in the bus's own HOME, without this login keyring.
        if not headless.wait_until(self._name_owned, 30):
            raise AssertionError("gnome-keyring-daemon did not take org.freedesktop.secrets")

    def _name_owned(self) -> bool:
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"], capture_output=True, text=True, env=self.env,
                             timeout=30)
        return out.returncode == 0 and "boolean true" in out.stdout

    def tool(self, *args) -> subprocess.CompletedProcess:
        return subprocess.run(["secret-tool", *args], capture_output=True, text=True, env=self.env, timeout=30)

    def lookup(self, account: str) -> str | None:
        """Our service's item of `account`, or None."""
        out = self.tool("lookup", "service", SERVICE, "account", account)
        return out.stdout if out.returncode == 0 else None

    def store_bytes(self, account: str, data: bytes, schema: str | None = None):
        """A new item as another program writes it, with an `xdg:schema` only when given."""
        attributes = {"service": SERVICE, "account": account}
        if schema:
            attributes["xdg:schema"] = schema
        code = ("import secretstorage, sys\n"
                "c = secretstorage.get_default_collection(secretstorage.dbus_init())\n"
                f"c.create_item('other tool', {attributes!r}, {data!r})\n")
        subprocess.run(["/usr/bin/python3", "-c", code], check=True, env=self.env, timeout=30)

    def secrets_of(self, account: str) -> list[bytes]:
        """The secrets of every item with our service and this account, whatever its schema."""
        code = ("import secretstorage, sys\n"
                "b = secretstorage.dbus_init()\n"
                f"items = secretstorage.search_items(b, {{'service': {SERVICE!r}, 'account': {account!r}}})\n"
                "sys.stdout.write(repr(sorted(i.get_secret() for i in items)))\n")
        out = subprocess.run(["/usr/bin/python3", "-c", code], check=True, env=self.env, timeout=30,
                             capture_output=True, text=True)
        return eval(out.stdout)  # a list of bytes literals written just above


_shared: Keyring | None = None


def shared() -> Keyring:
    """One keyring for the whole script, its daemon in a HOME of its own (ends with the bus)."""
    global _shared
    if _shared is None:
        _shared = Keyring(headless.Home())
    return _shared


def store_org_credentials(session) -> None:
    """Organisation credentials of both kinds saved through the program, as a user saves them."""
    saved = [
        {"kind": "org_api_key", "apiKey": "sk-e2e-org-key"},
        {"kind": "org_cloud", "provider": "vertex", "region": "europe-west4", "projectId": "e2e-project",
         "serviceAccountJson": '{"type":"service_account","project_id":"e2e-project"}'},
    ]
    for credentials in saved:
        answer = session.call("vizari_cli_access_save", {"credentials": credentials})
        assert answer.get("ok", "missing") is None, answer
