"""The shell completion of the three programs loads in bash and zsh without
errors, and offers the commands, options and names: the launcher's the tool
names of the caches (linked ones and those of the cached index), never
expanding a name that a server put into an index."""

import os
import shutil
import subprocess
import tempfile
import unittest

COMPLETION = os.path.realpath(os.path.join(
    os.path.dirname(__file__), "..", "completion"))
PROGRAMS = ("lumbrel-cache", "lumbrel-publish", "lumbrel-trampoline")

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

# The cached index of the user's cache: a server's, with names that a shell
# would expand or split.
CACHED_INDEX = """{
  "Version": 0,
  "Programs": {
    "rg": {"SHA256": "%s"},
    "$(touch pwned-index)": {"SHA256": "%s"},
    "a b": {"SHA256": "%s"},
    "jq": {"SHA256": "%s"}
  }
}
""" % (("c" * 64,) * 4)

# Sources both scripts, then completes the words given as arguments (the last
# one being completed) and prints one candidate per line.
BASH_COMPLETE = r"""
set -u
for p in lumbrel-cache lumbrel-publish lumbrel-trampoline; do
  source "$DIR/bash/$p" || exit 3
done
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
for p in lumbrel-cache lumbrel-publish lumbrel-trampoline; do
  [[ $_comps[$p] == _$p ]] || { print "no completion for $p"; exit 3 }
  autoload +X _$p || exit 4
done
print loaded
"""

# Completes the line $1 with Tab in an interactive zsh on a pseudo-terminal
# and prints "MATCH:<word>" for each word that the completion offers.
ZSH_COMPLETE = r"""
zmodload zsh/zpty || exit 3
zpty z "env -i HOME=$HOME TMPDIR=$TMPDIR PATH=$PATH TERM=dumb zsh -f -i"
zpty -w z "PS1='%(?.P.Q)ROMPT '; fpath=($DIR/zsh \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() { local -a h; builtin compadd -O h "$@";
  print -rl -- "" "MATCH:"${^h} >&2; builtin compadd "$@" }'
zpty -w z "print RE''ADY"
zpty -r z line '*READY*' || exit 4
# The line goes in once the editor reads the terminal, after its prompt:
# before, the terminal's own line editing would take the Ctrl-U below.
zpty -r z line '*PROMPT*' || exit 4
zpty -w -n z "$1"$'\t'
zpty -w -n z $'\C-u'
zpty -w z "print DO''NE"
while zpty -r z line; do print -rn -- "$line"; [[ $line == *DONE* ]] && break; done
zpty -d z
"""


class CompletionTest(unittest.TestCase):
    def run_shell(self, argv, script, *args):
        home = tempfile.mkdtemp(prefix="lumbrel-completion-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        os.makedirs(os.path.join(home, "linux-amd64"))
        with open(os.path.join(home, "linux-amd64", "-index"), "w") as f:
            f.write(INDEX)
        # The user's caches: their linked names and the cached index; a
        # second candidate ($TMPDIR/lumbrel) links one more.
        cache = os.path.join(home, ".cache", "lumbrel")
        os.makedirs(os.path.join(cache, "bin"))
        for name in ("jq", "fd", "$(touch pwned-link)", ".link-x1"):
            os.symlink("../sha256/cc/" + "c" * 64,
                       os.path.join(cache, "bin", name))
        with open(os.path.join(cache, "index"), "w") as f:
            f.write(CACHED_INDEX)
        tmpdir = os.path.join(home, "tmp")
        os.makedirs(os.path.join(tmpdir, "lumbrel", "bin"))
        os.symlink("x", os.path.join(tmpdir, "lumbrel", "bin", "bat"))
        self.home = home
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "TMPDIR": tmpdir, "DIR": COMPLETION,
               "LUMBREL_PUBLISH_DIR": home}
        return subprocess.run(argv + ["-c", script, "sh"] + list(args),
                              env=env, capture_output=True, timeout=60,
                              cwd=home)

    def test_bash(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        cases = [
            (["lumbrel-cache", "pr"], ["prune"]),
            (["lumbrel-cache", "update", "--d"], ["--dry-run"]),
            (["lumbrel-cache", "update", "--k"], ["--keep-withdrawn"]),
            (["lumbrel-cache", "rem"], ["remove"]),
            (["lumbrel-cache", "remove", "--d"], ["--dry-run"]),
            (["lumbrel-cache", "help", "f"], ["fetch"]),
            (["lumbrel-cache", "t"], ["tools"]),
            (["lumbrel-cache", "ou"], ["outdated"]),
            (["lumbrel-cache", "tools", "--"], ["--help", "--json"]),
            (["lumbrel-publish", "add", "x", "y", "--de"],
             ["--description"]),
            (["lumbrel-publish", "add", "x", "y", "--v"],
             ["--valid-for", "--version"]),
            # The value of --version is no operand: the file comes next.
            (["lumbrel-publish", "add", "--version", "1", "x", "li"],
             ["linux-amd64"]),
            (["lumbrel-publish", "l"], ["list"]),
            (["lumbrel-publish", "v"], ["verify"]),
            (["lumbrel-publish", "--dir", "/srv", "apply", "--d"],
             ["--dir", "--drop-signer", "--dry-run"]),
            (["lumbrel-publish", "list", "--j"], ["--json"]),
            (["lumbrel-publish", "add", "--comp"],
             ["--compress", "--compress-level"]),
            (["lumbrel-publish", "add", "--compress", ""],
             ["br", "br,gz", "gz", "none"]),
            (["lumbrel-publish", "apply", "--compress-level", "f"],
             ["fast"]),
            # The value of --compress is no operand: the name comes next.
            (["lumbrel-publish", "add", "--compress", "gz", "x", "li"],
             ["linux-amd64"]),
            (["lumbrel-publish", "key", ""], ["generate", "public"]),
            (["lumbrel-publish", "remove", ""], ["jq", "rg"]),
            (["lumbrel-publish", "add", "x", "y", "--section", ""], ["dev"]),
            (["lumbrel-cache", "fetch", ""], ["jq", "rg"]),
            (["lumbrel-cache", "lo"], ["lock"]),
            (["lumbrel-cache", "lock", "--o"], ["--output"]),
            (["lumbrel-cache", "lock", ""], ["jq", "rg"]),
            (["lumbrel-cache", "lock", "-o", "li"], ["linux-amd64"]),
            (["lumbrel-publish", "prune", "--k"], ["--keep-lock"]),
            (["lumbrel-publish", "prune", "--keep-lock", "li"],
             ["linux-amd64"]),
            (["lumbrel-publish", "prune", "--keep-lock", "a.lock", "li"],
             ["linux-amd64"]),
            (["lumbrel-cache", "update", ""], ["bat", "fd", "jq"]),
            (["lumbrel-cache", "sh"], ["shims"]),
            (["lumbrel-cache", "shims", "/nowhere", ""], ["jq", "rg"]),
            (["lumbrel-trampoline", ""], ["bat", "fd", "jq", "rg"]),
            (["lumbrel-trampoline", "j"], ["jq"]),
            (["lumbrel-trampoline", "-"], ["--help", "--version"]),
            # The tool's arguments are files (bash has no completion of
            # the tool here).
            (["lumbrel-trampoline", "jq", "li"], ["linux-amd64"]),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                r = self.run_shell(["bash", "--norc", "--noprofile"],
                                   BASH_COMPLETE, *words)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(sorted(r.stdout.decode().split()), want)
                self.assertNotExpanded()

    def assertNotExpanded(self):
        pwned = [n for _, _, names in os.walk(self.home) for n in names
                 if n.startswith("pwned")]
        self.assertEqual(pwned, [], "a name from the cache was expanded")

    def test_zsh(self):
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        r = self.run_shell(["zsh", "-f"], ZSH_LOAD)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (0, b"loaded\n", b""))
        for program in PROGRAMS + ("lumbrel_names",):
            r = subprocess.run(["zsh", "-n", os.path.join(
                COMPLETION, "zsh", "_" + program)], capture_output=True)
            self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_zsh_tool_names(self):
        # A real interactive zsh on a pseudo-terminal completes the line;
        # compadd is wrapped to print what the completion offers.
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed")
        cases = [("lumbrel-trampoline ", ["bat", "fd", "jq", "rg"]),
                 ("lumbrel-trampoline r", ["rg"]),
                 ("lumbrel-cache fetch ", ["jq", "rg"]),
                 ("lumbrel-cache lock ", ["jq", "rg"]),
                 ("lumbrel-cache shims /nowhere ", ["jq", "rg"])]
        for line, want in cases:
            with self.subTest(line=line):
                r = self.run_shell(["zsh", "-f"], ZSH_COMPLETE, line)
                if b"zpty" in r.stderr:
                    self.skipTest("no zsh/zpty module: %r" % r.stderr)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = sorted(set(
                    l[len("MATCH:"):] for l in
                    r.stdout.decode(errors="replace").replace(
                        "\r", "").split("\n") if l.startswith("MATCH:")))
                self.assertEqual(got, want)
                self.assertNotExpanded()


if __name__ == "__main__":
    unittest.main()
