# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Fetching Debian packages of other suites and architectures for the guests,
# without touching the host's apt sources or dpkg: a private apt
# configuration per suite and architecture under the cache directory, the
# archive's URI taken from the host's own source file. Packages are
# downloaded and unpacked, never installed. Sourced by board.sh.
#
#   fetch_init CACHE         where downloads and unpacked trees are kept
#   apt_for SUITE ARCH       select (and on first use set up) the private apt
#   apt_refresh SUITE ARCH   fetch the lists again (once a run)
#   image_of META PREFIX     the package named PREFIX... that META depends on
#   unpack PKG               download PKG once, unpack it once; prints the tree
#   fetch_kernel NAME SUITE ARCH META
#                            the newest kernel META depends on, unpacked: sets
#                            kver, kernel (the image), ktree and mtree (modules)
#   archive_uri              the host's Debian archive URI
#   qemu10_tree DIR          a Debian 13 tree with its qemu-system-arm (QEMU 10)

fetch_init() {
    mkdir -p "$1"
    FETCH_CACHE=$(cd "$1" && pwd)
}

archive_uri() {
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
        [ -n "$uri" ] && { echo "$uri"; return 0; }
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f")
        [ -n "$uri" ] && { echo "$uri"; return 0; }
    done
    return 1
}

apt_for() {
    local suite=$1 arch=$2 dir uri
    dir=$FETCH_CACHE/apt-$suite-$arch
    export APT_CONFIG=$dir/apt.conf
    FETCH_DEBS=$FETCH_CACHE/debs-$suite-$arch
    mkdir -p "$FETCH_DEBS"
    [ -f "$dir/updated" ] && return 0
    uri=$(archive_uri) || { echo "fetch: no Debian archive URI in /etc/apt" >&2; return 1; }
    mkdir -p "$dir"/{lists/partial,cache/archives/partial,parts,prefs}
    echo "deb [arch=$arch] $uri $suite main" > "$dir/sources.list"
    : > "$dir/status"
    cat > "$APT_CONFIG" <<CONF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/parts";
Dir::Etc::Preferences "$dir/prefs/none";
Dir::Etc::PreferencesParts "$dir/prefs";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
Dir::State::status "$dir/status";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
CONF
    apt-get -q -o APT::Get::List-Cleanup=0 update > "$dir/update.log" 2>&1 ||
        { cat "$dir/update.log" >&2; return 1; }
    touch "$dir/updated"
    FETCH_FRESH=1
}

# apt_refresh SUITE ARCH: new lists, unless this run has just fetched them.
apt_refresh() {
    [ "${FETCH_FRESH:-0}" = 1 ] && return 0
    rm -f "$FETCH_CACHE/apt-$1-$2/updated"
    apt_for "$1" "$2"
}

image_of() {
    apt-cache depends "$1" 2> /dev/null |
        awk -v pre="$2" '$1 == "Depends:" && index($2, pre) == 1 { print $2; exit }'
}

download() {
    (cd "$FETCH_DEBS" && apt-get -q -o APT::Sandbox::User=root download "$1" > /dev/null)
}

# unpack PKG: the deb is kept in debs-SUITE-ARCH/, its tree beside it as PKG.tree.
unpack() {
    local pkg=$1 deb tree
    tree=$FETCH_DEBS/$pkg.tree
    if [ ! -f "$tree.done" ]; then
        rm -rf "$tree"
        deb=$(find "$FETCH_DEBS" -maxdepth 1 -name "${pkg}_*.deb" | head -n 1)
        if [ -z "$deb" ]; then
            download "$pkg" || { echo "fetch: cannot download $pkg" >&2; return 1; }
            deb=$(find "$FETCH_DEBS" -maxdepth 1 -name "${pkg}_*.deb" | head -n 1)
            echo "fetch: downloaded $(basename "$deb") ($(stat -c %s "$deb") bytes)" >&2
        fi
        dpkg-deb -x "$deb" "$tree" && touch "$tree.done" || return 1
    fi
    echo "$tree"
}

# fetch_kernel NAME SUITE ARCH META: NAME prefixes the failures. One lock per
# suite and architecture: the tests of other guests fetch at the same time.
# The archive is part of what CI has: a failure returns 1 and fails the test.
fetch_kernel() {
    local name=$1 suite=$2 arch=$3 meta=$4 kimage
    exec 9> "$FETCH_CACHE/lock-$suite-$arch"
    flock 9
    apt_for "$suite" "$arch" || { echo "$name: FAIL: no package lists of $suite/$arch"; return 1; }
    kimage=$(image_of "$meta" linux-image-) || true
    # Lists kept from an earlier run may name a kernel the archive has replaced.
    if [ ! -f "$FETCH_DEBS/$kimage.tree.done" ]; then
        apt_refresh "$suite" "$arch" || { echo "$name: FAIL: no package lists of $suite/$arch"; return 1; }
        kimage=$(image_of "$meta" linux-image-) || true
    fi
    [ -n "$kimage" ] || { echo "$name: FAIL: $meta has no versioned image in $suite/$arch"; return 1; }
    kver=${kimage#linux-image-}
    ktree=$(unpack "$kimage") || return 1
    mtree=$ktree
    kernel=$ktree/boot/vmlinuz-$kver
    # Newer kernels split the image package into the binary and the modules.
    if [ ! -f "$kernel" ]; then
        ktree=$(unpack "linux-binary-$kver") || return 1
        mtree=$(unpack "linux-modules-$kver") || return 1
        kernel=$ktree/usr/lib/modules/$kver/vmlinuz
    fi
    flock -u 9
}

# Debian 12's QEMU 7.2 has no raspi4b; Debian 13's runs chrooted in its own
# tree (through trixie's loader from the host it loads the host's modules).
qemu10_tree() {
    local dir=$1 uri
    [ -f "$dir.done" ] && return 0
    uri=$(archive_uri) || return 1
    rm -rf "$dir"
    # The private apt configuration is not the tree's.
    env -u APT_CONFIG debootstrap --variant=minbase trixie "$dir" "$uri" > "$dir.log" 2>&1 ||
        { tail -n 20 "$dir.log" >&2; return 1; }
    chroot "$dir" env -u APT_CONFIG DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends \
        qemu-system-arm >> "$dir.log" 2>&1 || { tail -n 20 "$dir.log" >&2; return 1; }
    chroot "$dir" env -u APT_CONFIG apt-get clean
    touch "$dir.done"
}
