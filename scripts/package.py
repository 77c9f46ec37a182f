#!/usr/bin/env python3
"""Writes the release package of the Windows module, DIST/Kelvora-VERSION-win64.zip:
Kelvora.dll and its PDB, a README for players, the licence, the third-party
notices and SHA256SUMS. The archive's entries carry fixed times and modes, so
the same files give the same bytes.

usage: package.py BUILD_DIR MSVC_ABI_DIR DIST_DIR
"""
import hashlib
import os
import re
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError as e:
        sys.exit(f"package: {path}: {e.strerror}")


def cache_value(build, name):
    m = re.search(rf"^{name}:[A-Z]+=(.*)$", read(os.path.join(build, "CMakeCache.txt")), re.M)
    if not m or not m.group(1):
        sys.exit(f"package: {build}/CMakeCache.txt has no {name}")
    return m.group(1)


def define(text, name, where):
    m = re.search(rf'#define {name}\s+"([^"]+)"', text)
    if not m:
        sys.exit(f"package: {where} defines no {name}")
    return m.group(1)


def notices(imgui_dir, stl_dir, imgui_version):
    parts = [
        "Third-party code built into Kelvora.dll\n"
        "=======================================\n\n"
        f"1. Dear ImGui {imgui_version} (with stb_truetype, stb_rect_pack and stb_textedit)\n"
        "2. Microsoft's C++ standard library (the parts MSVC links statically into every module)\n",
        f"\n\n1. Dear ImGui {imgui_version}\n-----------------\n\n",
        read(os.path.join(imgui_dir, "LICENSE.txt")),
        "\nThe copyright and licence summary of Dear ImGui's source package, which covers\nits stb parts:\n\n",
        read(os.path.join(imgui_dir, "debian", "copyright")),
        "\n\n2. Microsoft's C++ standard library\n-----------------------------------\n\n",
        read(os.path.join(stl_dir, "LICENSE.txt")),
        "\n",
        read(os.path.join(stl_dir, "NOTICE.txt")),
    ]
    return "".join(parts)


def main():
    build, msvc_abi, dist = sys.argv[1:4]
    version = define(read(os.path.join(build, "generated", "version.h")), "KELVORA_VERSION_TEXT", "version.h")
    imgui_dir = cache_value(build, "KELVORA_IMGUI_SOURCE_DIR")
    imgui_version = define(read(os.path.join(imgui_dir, "imgui.h")), "IMGUI_VERSION", "imgui.h")
    readme = read(os.path.join(ROOT, "plugin", "dist", "README.txt.in"))
    readme = readme.replace("@VERSION@", version).replace("@IMGUI_VERSION@", imgui_version)

    files = {
        "Kelvora.dll": read(os.path.join(build, "bin", "Kelvora.dll"), "rb"),
        "Kelvora.pdb": read(os.path.join(build, "bin", "Kelvora.pdb"), "rb"),
        "README.txt": readme.replace("\n", "\r\n").encode(),
        "LICENSE": read(os.path.join(ROOT, "LICENSE")).replace("\n", "\r\n").encode(),
        "THIRD-PARTY-NOTICES.txt": notices(imgui_dir, os.path.join(msvc_abi, "stl"), imgui_version)
                                   .replace("\r\n", "\n").replace("\n", "\r\n").encode(),
    }
    files["SHA256SUMS"] = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                                  for name, data in files.items()).encode()

    os.makedirs(dist, exist_ok=True)
    out = os.path.join(dist, f"Kelvora-{version}-win64.zip")
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(tmp, out)
    print(out)


if __name__ == "__main__":
    main()
