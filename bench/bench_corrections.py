"""Learning from corrections: 20 wrong held-out answers are corrected through
the explanation module's learning step (the road behind the console
feedback), on two labelled sets:

- "titles": generated window titles (bench/_titles.py), 4,000 to train on and
  10,000 held out, whose held-out titles carry words no training title has;
- "jokes": the jokes of the `pyjokes` package labelled by their language,
  split 3:1 with a fixed seed, stratified by label.

The pipeline is trained as the README shows, with the library's default
settings. Printed per set: how many of the 20 corrected texts each road
(prediction_batch, predict_single, predict_proba "Hybrid", the advanced
records, the regular records, the simple pass) answers with the label taught,
afterwards and after a restart (a new pipeline of the same memory name loading
what the store keeps); the accuracy
on the other held-out texts before, afterwards and after the restart, and how
many of their answers changed; beside it scikit-learn's TF-IDF +
LogisticRegression refitted with the 20 corrections added. Aims: at least 18
of 20 on every road, the other texts' accuracy within 0.5 points of before.

    PYTHONPATH=build/dev/pkg python bench/bench_corrections.py [--quick]
"""
import json
import os
import shutil
import sys
import tempfile

RUN_ONCE = True


def main():
    quick = "--quick" in sys.argv
    home = tempfile.mkdtemp(prefix="vk-corrections-")
    os.environ["XDG_DATA_HOME"] = home          # the model store of this run only
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from sklearn.model_selection import train_test_split

    from _corrections import SHORT, joke_languages, run
    from _titles import generate

    as_json = bool(os.environ.get("VESKARIM_BENCH_JSON"))
    n_train, n_test = (600, 400) if quick else (4000, 10000)
    t, y = generate(n_train + n_test, seed=0)
    jt, jy = joke_languages()
    ja, jb, jya, jyb = train_test_split(jt, jy, test_size=0.25, random_state=0, stratify=jy)
    sets = {"titles": (t[:n_train], y[:n_train], t[n_train:], y[n_train:]), "jokes": (ja, jya, jb, jyb)}
    rows = []
    try:
        for name, (a, ya, b, yb) in sets.items():
            r = run(tempfile.mkdtemp(dir=home), a, ya, b, yb, SHORT if quick else {})
            worst = min(min(r["right_after"].values()), min(r["right_restart"].values()))
            ok = worst >= 18 and min(r["acc_after"], r["acc_restart"]) >= r["acc_before"] - 0.005
            r.update({"kind": "corrections", "data": f"{name} ({len(a)} / {len(b)}, {len(set(ya))} classes)",
                      "settings": "short" if quick else "default",
                      "aim": f"18 of 20 on every road, others within 0.5 points: {'met' if ok else 'not met'}"})
            rows.append(r)
            print(json.dumps(r) if as_json else json.dumps(r, indent=1), flush=True)
    finally:
        os.chdir(os.path.dirname(os.path.abspath(__file__)))
        shutil.rmtree(home, ignore_errors=True)
    if not as_json:
        print()
        print(corrections_table(rows))


def corrections_table(rows):
    """The rows as one markdown table (also used by bench/run.py)."""
    head = ["data set (train / held out)", "settings",
            "corrected right: batch / single / proba / advanced / regular / simple pass",
            "after a restart", "others: before / after / restart", "others changed",
            "scikit-learn refit: corrected right, others before / after", "seconds to learn 20", "aim"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        right = " / ".join(str(v) for v in r["right_after"].values())
        again = " / ".join(str(v) for v in r["right_restart"].values())
        out.append("| " + " | ".join([
            r["data"], r["settings"], right, again,
            f"{r['acc_before']:.3f} / {r['acc_after']:.3f} / {r['acc_restart']:.3f}",
            f"{r['changed']} / {r['changed_restart']}",
            f"{r['sklearn_right_after']} of {r['n_fix']}, {r['sklearn_acc_before']:.3f} / {r['sklearn_acc_after']:.3f}",
            f"{r['learn_s']:.1f}", r["aim"]]) + " |")
    return "\n".join(out)


if __name__ == "__main__":
    main()
