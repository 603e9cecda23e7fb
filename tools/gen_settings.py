#!/usr/bin/env python3
"""Turns the settings file (src/app_config/settings.json, or the one named at configure time)
into constexpr data: generated/app_config/settings_data.h with every setting, the content
security policy and the HTTP origin list built from the same host
values, and generated/app_config/window_icon_data.h with the default window icon.

Fails (exit status 1, one line naming the setting) unless every setting is present and well
formed, so a bad value stops the build instead of reaching the program."""

import argparse
import base64
import json
import math
import os
import re
import sys

HOST_RE = re.compile(r"^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$")
LABEL_RE = re.compile(r"^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$")
BUCKET_RE = re.compile(r"^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$")
BUNDLE_RE = re.compile(r"^[a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*)+$")
URL_RE = re.compile(r"^https://(?:[^@/?#\s]+@)?([a-z0-9.-]+)(?::\d{1,5})?(?:/[^\s?#]*)?$")
BUCKETS = ["release", "attachments_production", "attachments_staging", "attachments_development",
           "api_storage"]


def fail(msg):
    sys.exit(f"gen_settings: {msg}")


def text(settings, *path):
    value = settings
    for key in path:
        if not isinstance(value, dict) or key not in value:
            fail(f"missing setting {'.'.join(path)}")
        value = value[key]
    if not isinstance(value, str) or not value:
        fail(f"setting {'.'.join(path)} must be a non-empty string")
    return value


def host(settings, *path):
    value = text(settings, *path)
    if not HOST_RE.match(value):
        fail(f"setting {'.'.join(path)} is not a lower-case host name: {value!r}")
    return value


def within(child, domain):
    return child == domain or child.endswith("." + domain)


def check_pubkey(lines, name="update_pubkey"):
    """The minisign public-key file: a comment line naming the key id, then the key line."""
    if not isinstance(lines, list) or len(lines) != 2 or not all(isinstance(l, str) for l in lines):
        fail(f"{name} must be the two lines of a minisign public-key file")
    comment, key_line = lines
    if not comment.startswith("untrusted comment: ") or "\n" in comment:
        fail(f"{name}: the first line must be the 'untrusted comment: ' line")
    try:
        raw = base64.b64decode(key_line, validate=True)
    except ValueError:
        fail(f"{name}: the key line is not Base64")
    if len(raw) != 42 or raw[:2] != b"Ed":
        fail(f"{name}: the key line must decode to 42 bytes beginning with 'Ed' (Ed25519)")
    key_id = raw[2:10][::-1].hex().upper()
    if key_id not in comment.upper():
        fail(f"{name}: the comment does not name the key id {key_id}")
    file_text = comment + "\n" + key_line + "\n"
    return file_text, base64.b64encode(file_text.encode()).decode()


PIN_PLATFORMS = {"linux-x64", "win32-x64", "darwin-x64", "linux-arm64", "win32-arm64", "darwin-arm64",
                 "linux-x64-musl", "linux-arm64-musl"}


def check_vizari_cli(block):
    """The agent program's pin manifest, its release base URL and the optional signing key."""
    if not isinstance(block, dict):
        fail("vizari_cli must be an object")
    unknown = sorted(set(block) - {"pin", "release_base_url", "release_pubkey"})
    if unknown:
        fail(f"unknown settings vizari_cli.{unknown}")
    pin = block.get("pin")
    if not isinstance(pin, dict) or not all(k in pin for k in ("version", "protocolCheckedWith", "platforms")):
        fail("vizari_cli.pin must be an object with version, protocolCheckedWith and platforms")
    if not isinstance(pin["version"], str) or not re.match(r"^[0-9]+(\.[0-9]+)*$", pin["version"]):
        fail(f"vizari_cli.pin.version is not a dotted version: {pin['version']!r}")
    if not isinstance(pin["platforms"], dict):
        fail("vizari_cli.pin.platforms must be an object")
    for name, entry in pin["platforms"].items():
        if name not in PIN_PLATFORMS:
            fail(f"vizari_cli.pin.platforms: unknown platform {name!r}")
        if (not isinstance(entry, dict) or not isinstance(entry.get("sha256"), str)
                or not re.match(r"^[0-9a-f]{64}$", entry["sha256"])
                or not isinstance(entry.get("size"), int) or isinstance(entry.get("size"), bool)
                or not 0 < entry["size"] < 2 ** 64):
            fail(f"vizari_cli.pin.platforms.{name} needs a lower-case sha256 and a size above 0")
    url = text(block, "release_base_url")
    m = URL_RE.match(url)
    if not m or not url.endswith("/vizari-code-releases") or url.count("/") != 3:
        fail(f"vizari_cli.release_base_url must be https://<host>/vizari-code-releases: {url!r}")
    pubkey = block.get("release_pubkey", [])
    pubkey_file = ""
    if pubkey:
        pubkey_file, _ = check_pubkey(pubkey, "vizari_cli.release_pubkey")
    return json.dumps(pin, separators=(",", ":"), ensure_ascii=True), url, pubkey_file


def check_doc_runtime(block):
    """The document runtime's release store: its base URL and the manifests' minisign key line."""
    if not isinstance(block, dict):
        fail("doc_runtime must be an object")
    unknown = sorted(set(block) - {"release_base_url", "manifest_pubkey"})
    if unknown:
        fail(f"unknown settings doc_runtime.{unknown}")
    url = text(block, "release_base_url")
    if not URL_RE.match(url) or "@" in url or not url.endswith("/doc-runtime/"):
        fail(f"doc_runtime.release_base_url must be an https URL ending in /doc-runtime/: {url!r}")
    key = text(block, "manifest_pubkey")
    try:
        raw = base64.b64decode(key, validate=True)
    except ValueError:
        fail("doc_runtime.manifest_pubkey is not Base64")
    if len(key) != 56 or len(raw) != 42 or raw[:2] != b"Ed":
        fail("doc_runtime.manifest_pubkey must be a minisign key line: 56 characters, 42 bytes beginning with 'Ed'")
    return url, key


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read {path}: {e}")
    if not isinstance(settings, dict):
        fail(f"{path}: the settings must be a JSON object")

    s = {}
    s["bundle_id"] = text(settings, "bundle_id")
    if not BUNDLE_RE.match(s["bundle_id"]):
        fail(f"bundle_id is not a lower-case reverse-domain name: {s['bundle_id']!r}")
    s["backend_domain"] = host(settings, "backend_domain")
    s["tunnel_label"] = text(settings, "tunnel_label")
    if not LABEL_RE.match(s["tunnel_label"]):
        fail(f"tunnel_label is not one lower-case DNS label: {s['tunnel_label']!r}")
    s["storage_global"] = host(settings, "storage", "global_endpoint")
    s["storage_regional"] = host(settings, "storage", "regional_endpoint")
    for b in BUCKETS:
        name = text(settings, "buckets", b)
        if not BUCKET_RE.match(name) or "--" in name:
            fail(f"buckets.{b} is not a virtual-hosted bucket name: {name!r}")
        s["bucket_" + b] = name
    s["sharepoint_domain"] = host(settings, "sharepoint_domain")
    s["website_host"] = host(settings, "website_host")
    if not within(s["website_host"], s["backend_domain"]):
        fail("website_host must be the backend domain or one of its subdomains")
    # The public GitHub service, for the gh runs that name their host.
    s["github_host"] = host(settings, "github_host")
    for key in ("backend_url", "dsn"):
        value = text(settings, key)
        m = URL_RE.match(value)
        if not m:
            fail(f"{key} must be an https URL: {value!r}")
        s[key] = value
        s[key + "_host"] = m.group(1)
    # The model provider's first-party API for organisation access: HTTPS, no user part.
    s["zirurudez_base_url"] = text(settings, "zirurudez_base_url")
    if not URL_RE.match(s["zirurudez_base_url"]) or "@" in s["zirurudez_base_url"]:
        fail(f"zirurudez_base_url must be an https URL without a user part: {s['zirurudez_base_url']!r}")
    if not s["backend_url_host"].endswith("." + s["backend_domain"]):
        fail("backend_url must be on a tenant subdomain of backend_domain")
    # The host in the names of the Codex identity token's namespace claims.
    s["codex_claims_host"] = host(settings, "codex_claims_host")
    # The Codex OAuth token endpoint and its fixed client id; the model provider's API for the usage probe.
    s["codex_token_url"] = text(settings, "codex_token_url")
    if not URL_RE.match(s["codex_token_url"]) or "@" in s["codex_token_url"] or \
            not s["codex_token_url"].split("?")[0].endswith("/oauth/token"):
        fail(f"codex_token_url must be an https URL with the path /oauth/token: {s['codex_token_url']!r}")
    s["codex_client_id"] = text(settings, "codex_client_id")
    if len(s["codex_client_id"]) != 28 or not all(0x21 <= ord(c) <= 0x7E for c in s["codex_client_id"]):
        fail(f"codex_client_id must be 28 visible ASCII characters: {s['codex_client_id']!r}")
    s["model_api_url"] = text(settings, "model_api_url")
    if not URL_RE.match(s["model_api_url"]) or "@" in s["model_api_url"]:
        fail(f"model_api_url must be an https URL without a user part: {s['model_api_url']!r}")
    # The uv installer script the Python runtime hint pipes into sh: HTTPS, no user part, no blank
    # or quote that could break the shell line the user copies.
    s["uv_installer_url"] = text(settings, "uv_installer_url")
    if not URL_RE.match(s["uv_installer_url"]) or "@" in s["uv_installer_url"] or \
            any(c in s["uv_installer_url"] for c in " \t'\"`$;|&<>"):
        fail(f"uv_installer_url must be an https URL usable on a shell line: {s['uv_installer_url']!r}")
    if "update_pubkey" not in settings:
        fail("missing setting update_pubkey")
    s["pubkey_file"], s["pubkey"] = check_pubkey(settings["update_pubkey"])
    if len(s["pubkey"]) != 152:
        fail(f"update_pubkey: the Base64 of the file has {len(s['pubkey'])} characters, expected 152")
    if "vizari_cli" not in settings:
        fail("missing setting vizari_cli")
    s["vizari_pin"], s["vizari_release_url"], s["vizari_pubkey_file"] = check_vizari_cli(settings["vizari_cli"])
    if "doc_runtime" not in settings:
        fail("missing setting doc_runtime")
    s["doc_release_url"], s["doc_manifest_key"] = check_doc_runtime(settings["doc_runtime"])
    unknown = sorted(set(settings) - {"bundle_id", "backend_domain", "tunnel_label", "storage", "buckets",
                                       "sharepoint_domain", "website_host", "github_host", "backend_url", "dsn",
                                       "update_pubkey", "vizari_cli", "doc_runtime",
                                       "zirurudez_base_url", "codex_claims_host", "codex_token_url",
                                       "codex_client_id", "model_api_url", "uv_installer_url"})
    if unknown:
        fail(f"unknown settings {unknown}")
    return s


def derive(s):
    d = {}
    d["backend_origin"] = "https://" + s["backend_domain"]
    d["tenant_wildcard"] = "https://*." + s["backend_domain"]
    d["tunnel_domain"] = s["tunnel_label"] + "." + s["backend_domain"]
    d["tunnel_wildcard"] = "https://*." + d["tunnel_domain"]
    d["sharepoint_wildcard"] = "https://*." + s["sharepoint_domain"]
    d["release_origin"] = f"https://{s['bucket_release']}.{s['storage_global']}"
    d["bucket_origins"] = []
    for b in ("attachments_production", "attachments_staging", "attachments_development", "api_storage"):
        for endpoint in (s["storage_global"], s["storage_regional"]):
            d["bucket_origins"].append(f"https://{s['bucket_' + b]}.{endpoint}")
    d["update_endpoint"] = (f"https://{s['website_host']}"
                            "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}")
    # The 13 directives in this order.
    directives = [
        ("default-src", ["'self'"]),
        ("script-src", ["'self'", "'wasm-unsafe-eval'"]),
        ("style-src", ["'self'", "'unsafe-inline'"]),
        ("img-src", ["'self'", "data:", "blob:", d["backend_origin"], d["tenant_wildcard"],
                     d["release_origin"]] + d["bucket_origins"]),
        ("media-src", ["'self'", "blob:", "https:"]),
        ("font-src", ["'self'"]),
        # The loopback endpoint of large raw answers is added with its port when a page is
        # served: the system picks the port at run time.
        ("connect-src", ["'self'", "ipc:", "http://ipc.localhost"]),
        ("worker-src", ["'self'", "blob:"]),
        ("object-src", ["'none'"]),
        ("frame-src", [d["sharepoint_wildcard"], d["tenant_wildcard"], "http://localhost:*",
                       "http://127.0.0.1:*"]),
        ("base-uri", ["'self'"]),
        ("frame-ancestors", ["'none'"]),
        ("form-action", ["'self'", d["sharepoint_wildcard"]]),
    ]
    d["csp"] = "; ".join(name + " " + " ".join(srcs) for name, srcs in directives)
    # The HTTP origin list, 15 objects; a comment opens each group.
    bucket_comment = ("attachments and hosted assets: the maker's own buckets by exact virtual-hosted "
                      "origin, global and regional endpoint; never a wildcard or the bare endpoint")
    d["http_list"] = [
        ("https://*." + s["backend_domain"],
         "backend, website and update manifest: every tenant is a subdomain of the backend domain"),
        ("https://" + s["backend_domain"], None),
        (d["tunnel_wildcard"], "development tunnels: HTTPS subdomains of the tunnel domain only"),
        ("http://localhost:*", "loopback development hosts over plain HTTP, any port"),
        ("http://*.localhost:*", None),
        ("http://127.0.0.1:*", None),
    ] + [(o, bucket_comment if i == 0 else None) for i, o in enumerate(d["bucket_origins"])] + [
        (d["release_origin"], "release bucket, exact origin: reachability probe of updates and the "
                              "document runtime"),
    ]
    return d


def cpp_string(value):
    out = []
    for ch in value:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            fail(f"non-ASCII character in a setting: {value!r}")
    return '"' + "".join(out) + '"'


def settings_header(s, d, source):
    sv = "std::string_view"
    lines = [
        "// Generated by tools/gen_settings.py from " + os.path.basename(source) + "; do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <string_view>",
        "",
        "namespace app_config::settings {",
        "",
        "// The settings as written.",
        f"inline constexpr {sv} kBundleId = {cpp_string(s['bundle_id'])};",
        f"inline constexpr {sv} kBackendDomain = {cpp_string(s['backend_domain'])};",
        f"inline constexpr {sv} kTunnelLabel = {cpp_string(s['tunnel_label'])};",
        f"inline constexpr {sv} kStorageGlobalEndpoint = {cpp_string(s['storage_global'])};",
        f"inline constexpr {sv} kStorageRegionalEndpoint = {cpp_string(s['storage_regional'])};",
        f"inline constexpr {sv} kReleaseBucket = {cpp_string(s['bucket_release'])};",
        f"inline constexpr {sv} kAttachmentsProductionBucket = {cpp_string(s['bucket_attachments_production'])};",
        f"inline constexpr {sv} kAttachmentsStagingBucket = {cpp_string(s['bucket_attachments_staging'])};",
        f"inline constexpr {sv} kAttachmentsDevelopmentBucket = {cpp_string(s['bucket_attachments_development'])};",
        f"inline constexpr {sv} kApiStorageBucket = {cpp_string(s['bucket_api_storage'])};",
        f"inline constexpr {sv} kSharePointDomain = {cpp_string(s['sharepoint_domain'])};",
        f"inline constexpr {sv} kWebsiteHost = {cpp_string(s['website_host'])};",
        "// The public GitHub service's host name (gh's --hostname and -R owner/name).",
        f"inline constexpr {sv} kGithubHost = {cpp_string(s['github_host'])};",
        f"inline constexpr {sv} kBackendUrl = {cpp_string(s['backend_url'])};",
        f"inline constexpr {sv} kDsn = {cpp_string(s['dsn'])};",
        f"inline constexpr {sv} kZirurudezBaseUrl = {cpp_string(s['zirurudez_base_url'])};",
        f"inline constexpr {sv} kCodexClaimsHost = {cpp_string(s['codex_claims_host'])};",
        f"inline constexpr {sv} kCodexTokenUrl = {cpp_string(s['codex_token_url'])};",
        f"inline constexpr {sv} kCodexClientId = {cpp_string(s['codex_client_id'])};",
        f"inline constexpr {sv} kModelApiUrl = {cpp_string(s['model_api_url'])};",
        "// The uv installer script of the Python runtime's install hint.",
        f"inline constexpr {sv} kUvInstallerUrl = {cpp_string(s['uv_installer_url'])};",
        "// The minisign public-key file (two lines, each ending in a line feed) and its Base64 form,",
        "// the updater's \"pubkey\" (152 characters).",
        f"inline constexpr {sv} kUpdatePubkeyFile = {cpp_string(s['pubkey_file'])};",
        f"inline constexpr {sv} kUpdatePubkey = {cpp_string(s['pubkey'])};",
        "// The agent program: its pin manifest (JSON text), the release server's base URL and the",
        "// minisign public-key file of its release signatures (empty: none is checked).",
        f"inline constexpr {sv} kVizariCliPin = {cpp_string(s['vizari_pin'])};",
        f"inline constexpr {sv} kVizariCliReleaseBaseUrl = {cpp_string(s['vizari_release_url'])};",
        f"inline constexpr {sv} kVizariCliReleasePubkeyFile = {cpp_string(s['vizari_pubkey_file'])};",
        "// The document runtime's release store (ends in \"/doc-runtime/\") and the minisign key line",
        "// its manifests are signed with.",
        f"inline constexpr {sv} kDocRuntimeReleaseBaseUrl = {cpp_string(s['doc_release_url'])};",
        f"inline constexpr {sv} kDocRuntimeManifestKey = {cpp_string(s['doc_manifest_key'])};",
        "",
        "// Derived from the settings above; the policy and the HTTP origin list share them.",
        f"inline constexpr {sv} kBackendOrigin = {cpp_string(d['backend_origin'])};",
        f"inline constexpr {sv} kBackendTenantWildcard = {cpp_string(d['tenant_wildcard'])};",
        f"inline constexpr {sv} kTunnelDomain = {cpp_string(d['tunnel_domain'])};",
        f"inline constexpr {sv} kTunnelWildcard = {cpp_string(d['tunnel_wildcard'])};",
        f"inline constexpr {sv} kSharePointWildcard = {cpp_string(d['sharepoint_wildcard'])};",
        f"inline constexpr {sv} kReleaseBucketOrigin = {cpp_string(d['release_origin'])};",
        "// Production, staging, development attachments and API storage, each global then regional.",
        f"inline constexpr std::array<{sv}, 8> kAttachmentBucketOrigins = {{",
    ]
    lines += [f"    {cpp_string(o)}," for o in d["bucket_origins"]]
    lines += [
        "};",
        f"inline constexpr {sv} kUpdateEndpoint = {cpp_string(d['update_endpoint'])};",
        "",
        "// The 13 directives in order, joined by \"; \".",
        f"inline constexpr {sv} kContentSecurityPolicy = {cpp_string(d['csp'])};",
        "",
        "// The HTTP origin list (scope ids 2 to 6), in order; an empty comment is none.",
        "struct HttpScopeEntry {",
        f"  {sv} url;",
        f"  {sv} comment;",
        "};",
        f"inline constexpr std::array<HttpScopeEntry, {len(d['http_list'])}> kHttpOriginList = {{{{",
    ]
    for url, comment in d["http_list"]:
        lines.append(f"    {{{cpp_string(url)}, {cpp_string(comment or '')}}},")
    lines += ["}};", "", "}  // namespace app_config::settings", ""]
    return "\n".join(lines)


def window_icon():
    """The default window icon, 32 by 32 RGBA: an amber rounded square with a white chevron."""
    size, radius = 32, 7.0
    pixels = bytearray()

    def seg_dist(px, py, ax, ay, bx, by):
        vx, vy, wx, wy = bx - ax, by - ay, px - ax, py - ay
        t = max(0.0, min(1.0, (wx * vx + wy * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - (ax + t * vx), py - (ay + t * vy))

    for y in range(size):
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            # Signed distance to the rounded square [0.5, 31.5].
            qx = max(abs(cx - 16) - (15.5 - radius), 0.0)
            qy = max(abs(cy - 16) - (15.5 - radius), 0.0)
            outside = math.hypot(qx, qy) - radius
            coverage = max(0.0, min(1.0, 0.5 - outside))
            t = y / (size - 1)
            r, g, b = 245 - 28 * t, 165 - 46 * t, 36 - 30 * t
            stroke = min(seg_dist(cx, cy, 9, 24, 16, 8), seg_dist(cx, cy, 16, 8, 23, 24),
                         seg_dist(cx, cy, 12, 18.5, 20, 18.5))
            white = max(0.0, min(1.0, 2.2 - stroke))
            r, g, b = (r + (255 - r) * white, g + (255 - g) * white, b + (255 - b) * white)
            pixels += bytes((round(r), round(g), round(b), round(255 * coverage)))
    assert len(pixels) == 4096
    return bytes(pixels)


def icon_header(pixels):
    rows = []
    for i in range(0, len(pixels), 16):
        rows.append("    " + ", ".join(f"0x{b:02x}" for b in pixels[i:i + 16]) + ",")
    return "\n".join([
        "// Generated by tools/gen_settings.py; do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "",
        "namespace app_config::generated {",
        "",
        "// 32 by 32 pixels, RGBA, 8 bits per channel, rows from the top.",
        "inline constexpr std::array<std::uint8_t, 4096> kDefaultWindowIcon = {",
        *rows,
        "};",
        "",
        "}  // namespace app_config::generated",
        "",
    ])


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("settings")
    ap.add_argument("out_dir", help="the generated/ folder; files go to its app_config/")
    args = ap.parse_args()
    s = load(args.settings)
    d = derive(s)
    write(os.path.join(args.out_dir, "app_config", "settings_data.h"), settings_header(s, d, args.settings))
    write(os.path.join(args.out_dir, "app_config", "window_icon_data.h"), icon_header(window_icon()))


if __name__ == "__main__":
    main()
