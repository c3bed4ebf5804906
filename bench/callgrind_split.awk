# Splits a callgrind dump (one event, Ir; positions by line) between the program's own
# code and OpenSSL, per unit of work:
#   awk -v own=REGEX -v units=N -v top=K -v label=TEXT [-v lib=REGEX -v side=NAME] -f callgrind_split.awk DUMP
# own: the objects (executable, libraries) that are the program's own code; lib: the
# library whose share is told apart, OpenSSL's libssl and libcrypto by default (the
# relay, which leaves TLS to the secure element, names pcsc-lite's client instead).
# OpenSSL's share is the inclusive cost of every call from the own objects into
# libssl or libcrypto (but for the calls from our functions that the library itself
# calls, such as a BIO's read and write, which its inclusive cost holds already);
# everything else (the C library and the C++ run time called by
# our code included, the kernel never) is the program's own. Prints one summary line
#   <label> <total per unit> <own per unit> <OpenSSL per unit>
# and then the top K of each side: own functions by their self cost, with the run-time
# functions that own code calls counted by their inclusive cost from those calls;
# OpenSSL's entry points by inclusive cost and its functions by self cost.

function name_of(kind, text,    id, rest) {
    # "(id) name" defines a compressed name, "(id)" refers to one.
    if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        rest = substr(text, RLENGTH + 1)
        sub(/^ /, "", rest)
        if (rest != "") names[kind, id] = rest
        return names[kind, id]
    }
    return text
}

function short(path) {
    sub(/.*\//, "", path)
    return path
}

function is_lib(obj) { return obj ~ lib }
function is_own(obj) { return obj ~ own }

BEGIN {
    if (top == "") top = 10
    if (lib == "") lib = "libssl|libcrypto"
    if (side == "") side = "OpenSSL"
}

/^summary:/ { total = $2; next }
/^ob=/ { ob = name_of("ob", substr($0, 4)); next }
/^fn=/ { fn = name_of("fn", substr($0, 4)); next }
/^cob=/ { cob = name_of("ob", substr($0, 5)); next }
/^cfn=/ { cfn = name_of("fn", substr($0, 5)); next }
/^calls=/ { in_call = 1; next }
/^[0-9+*-]/ {
    if (in_call) {
        callee_ob = cob != "" ? cob : ob
        if (is_own(ob) && is_lib(callee_ob)) {
            # Told apart at the end: from a callback, the call is inside the library's
            # own inclusive cost already.
            to_lib[fn] += $2
            entry_of[fn, cfn] += $2
        } else if (is_lib(ob) && is_own(callee_ob)) {
            # Our function that the library calls (a BIO's read and write): its cost is
            # the library's, within the call from our code that led to it.
            callback[cfn] = 1
        } else if (is_own(ob) && !is_own(callee_ob)) {
            runtime_of[fn, cfn " (" short(callee_ob) ")"] += $2
            runtime_fn[cfn " (" short(callee_ob) ")"] = cfn
        } else if (!is_own(ob) && is_own(callee_ob)) {
            # A run-time function that calls our code (the program's start, a thread's
            # start), even through other run-time functions, would count it twice.
            reenters[fn] = 1
        } else if (!is_own(ob) && !is_lib(ob) && !is_lib(callee_ob)) {
            callers[cfn] = callers[cfn] SUBSEP fn
        }
        in_call = 0
        cob = ""
        next
    }
    if (is_lib(ob)) ssl_self[fn] += $2
    else if (is_own(ob)) own_self[fn] += $2
    next
}

function print_top(arr, head,    k, n, i, j, keys, t) {
    n = 0
    for (k in arr) keys[++n] = k
    # Insertion sort by cost, largest first: the lists are short.
    for (i = 2; i <= n; i++) {
        t = keys[i]
        for (j = i - 1; j >= 1 && arr[keys[j]] < arr[t]; j--) keys[j + 1] = keys[j]
        keys[j + 1] = t
    }
    printf "     %s\n", head
    for (i = 1; i <= n && i <= top; i++) {
        k = keys[i]
        if (length(k) > 90) k = substr(k, 1, 87) "..."
        printf "     %9.0f  %s\n", arr[keys[i]] / units, k
    }
}

END {
    if (units <= 0 || total == "") {
        print "callgrind_split: no counts in the dump" > "/dev/stderr"
        exit 1
    }
    for (k in to_lib)
        if (!(k in callback)) openssl += to_lib[k]
    for (k in entry_of) {
        split(k, pair, SUBSEP)
        if (!(pair[1] in callback)) entry[pair[2]] += entry_of[k]
    }
    for (k in runtime_of) {
        split(k, pair, SUBSEP)
        if (!(pair[1] in callback)) runtime[pair[2]] += runtime_of[k]
    }
    printf "%s %.0f %.0f %.0f\n", label, total / units, (total - openssl) / units, openssl / units
    if (top == 0) exit 0
    do {
        grown = 0
        for (f in reenters) {
            n = split(callers[f], up, SUBSEP)
            for (i = 2; i <= n; i++)
                if (!(up[i] in reenters)) {
                    reenters[up[i]] = 1
                    grown = 1
                }
        }
    } while (grown)
    for (k in own_self)
        if (!(k in callback)) own_list[k] = own_self[k]
    for (k in runtime)
        if (!(runtime_fn[k] in reenters)) own_list[k] = runtime[k]
    print_top(own_list, "own code (self; run-time functions inclusive from our calls), per unit:")
    print_top(entry, side " entry points called by our code (inclusive), per unit:")
    print_top(ssl_self, side " functions (self), per unit:")
}
