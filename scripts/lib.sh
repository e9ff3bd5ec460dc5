# Shared by the test scripts (sourced, not run): finding the CPython hosts
# and making a virtual environment with the package built from this checkout.

# find_python X.Y: prints the newest pyenv CPython X.Y, else pythonX.Y on
# PATH, else nothing.
find_python() {
    local version=$1 found=""
    if command -v pyenv >/dev/null 2>&1; then
        found=$(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}\.[0-9]+$" | sort -V | tail -n 1)
        if [ -n "$found" ]; then
            echo "$(pyenv prefix "$found")/bin/python"
            return
        fi
    fi
    command -v "python$version" 2>/dev/null || true
}

# make_env PYTHON VENV ROOT [PIP-ARGS...]: a fresh virtual environment of
# PYTHON at VENV with ROOT and its test extra installed, compiler warnings as
# errors; further arguments go to pip (build options).
make_env() {
    local python=$1 venv=$2 root=$3
    shift 3
    rm -rf "$venv"
    "$python" -m venv "$venv" &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip &&
        "$venv/bin/python" -m pip install -q --disable-pip-version-check \
            -Ccmake.define.SUMMARIZER_WERROR=ON "$@" "$root[test]"
}
