"""The shell completion of lumbrel-cache and lumbrel-publish loads in bash
and zsh without errors, and offers the commands and options."""

import os
import shutil
import subprocess
import tempfile
import unittest

COMPLETION = os.path.realpath(os.path.join(
    os.path.dirname(__file__), "..", "completion"))
PROGRAMS = ("lumbrel-cache", "lumbrel-publish")

# An index as lumbrel-publish writes it, in the publish directory.
INDEX = """{
  "Version": 0,
  "Programs": {
    "jq": {"SHA256": "%s", "Section": "dev", "Boring": false},
    "rg": {"SHA256": "%s", "Section": "", "Boring": false}
  },
  "Sections": {
    "dev": "Developer tools"
  }
}
""" % ("a" * 64, "b" * 64)

# Sources both scripts, then completes the words given as arguments (the last
# one being completed) and prints one candidate per line.
BASH_COMPLETE = r"""
set -u
source "$DIR/bash/lumbrel-cache" && source "$DIR/bash/lumbrel-publish" || exit 3
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMPREPLY=()
fn=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

ZSH_LOAD = r"""
fpath=("$DIR/zsh" $fpath)
autoload -Uz compinit && compinit -u -D
for p in lumbrel-cache lumbrel-publish; do
  [[ $_comps[$p] == _$p ]] || { print "no completion for $p"; exit 3 }
  autoload +X _$p || exit 4
done
print loaded
"""


class CompletionTest(unittest.TestCase):
    def run_shell(self, argv, script, *args):
        home = tempfile.mkdtemp(prefix="lumbrel-completion-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.makedirs(os.path.join(home, "linux-amd64"))
        with open(os.path.join(home, "linux-amd64", "-index"), "w") as f:
            f.write(INDEX)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "DIR": COMPLETION, "LUMBREL_PUBLISH_DIR": home}
        return subprocess.run(argv + ["-c", script, "sh"] + list(args),
                              env=env, capture_output=True, timeout=60,
                              cwd=home)

    def test_bash(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        cases = [
            (["lumbrel-cache", "pr"], ["prune"]),
            (["lumbrel-cache", "update", "--d"], ["--dry-run"]),
            (["lumbrel-cache", "rem"], ["remove"]),
            (["lumbrel-cache", "remove", "--d"], ["--dry-run"]),
            (["lumbrel-cache", "help", "f"], ["fetch"]),
            (["lumbrel-publish", "l"], ["list"]),
            (["lumbrel-publish", "v"], ["verify"]),
            (["lumbrel-publish", "--dir", "/srv", "apply", "--d"],
             ["--dir", "--drop-signer", "--dry-run"]),
            (["lumbrel-publish", "list", "--j"], ["--json"]),
            (["lumbrel-publish", "key", ""], ["generate", "public"]),
            (["lumbrel-publish", "remove", ""], ["jq", "rg"]),
            (["lumbrel-publish", "add", "x", "y", "--section", ""], ["dev"]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                r = self.run_shell(["bash", "--norc", "--noprofile"],
                                   BASH_COMPLETE, *words)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(sorted(r.stdout.decode().split()), want)

    def test_zsh(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        r = self.run_shell(["zsh", "-f"], ZSH_LOAD)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"loaded\n", b""))
        for program in PROGRAMS:
            r = subprocess.run(["zsh", "-n", os.path.join(
                COMPLETION, "zsh", "_" + program)], capture_output=True)
            self.assertEqual((r.returncode, r.stderr), (0, b""))


if __name__ == "__main__":
    unittest.main()
