"""Right answers on public labelled short texts: every prediction road of a
pipeline trained on the training titles, on the held-out titles of two data
sets (bench/_accuracy_data.py: the chatterbot-corpus topics and the
home-assistant-intents voice commands), each split 3:1 with a fixed seed,
stratified by label. The pipeline is trained as the README shows (label file,
`train`, `transformer_utilities`), once with the library's default settings and
once with the tests' short ones, and each road of bench/_accuracy.py answers;
scikit-learn's TfidfVectorizer(max_features=70) + LogisticRegression and the
uncapped TfidfVectorizer + LogisticRegression are the references.

Printed as one table (accuracy, macro-F1, expected calibration error, titles
asked, seconds): the aims are mlp_predict within 2 points of the 70-term
logistic regression, every other road within 2 points of mlp_predict on the
same pipeline, and an ECE of at most 0.10. Roads that answer one title a call
(predict_single, the simple pass) are asked about the first 120 held-out titles;
the memory-augmented flow answers for its own validation share of them, and
the 70-term logistic regression on the same share is printed beside it.

    PYTHONPATH=build/dev/pkg python bench/bench_accuracy.py [--quick]
"""
import json
import os
import shutil
import sys
import tempfile

RUN_ONCE = True
PER_CALL = 120


def main():
    quick = "--quick" in sys.argv
    home = tempfile.mkdtemp(prefix="vk-accuracy-")
    os.environ["XDG_DATA_HOME"] = home          # the model store of this run only
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from sklearn.model_selection import train_test_split

    from _accuracy import SHORT, evaluate
    from _accuracy_data import DATASETS

    as_json = bool(os.environ.get("VESKARIM_BENCH_JSON"))
    rows = []
    try:
        for data_name, load in DATASETS.items():
            texts, labels = load()
            a, b, ya, yb = train_test_split(texts, labels, test_size=0.25, random_state=0, stratify=labels)
            for settings_name, settings in (("short", SHORT), ("default", {})):
                if quick and settings_name == "default":
                    continue
                work = tempfile.mkdtemp(dir=home)
                lines = evaluate(work, a, ya, b, yb, settings, per_call_limit=PER_CALL)
                mlp = next(acc for name, acc, *_ in lines if name == "mlp_predict")
                lr70 = lines[0][1]
                for name, acc, f1, ece, n, secs in lines:
                    if name == "training":
                        aim = ""
                    elif name.startswith("TF-IDF"):
                        aim = ""
                    else:
                        bar, against = (lr70, "LR(70)") if name == "mlp_predict" else (mlp, "mlp_predict")
                        ok = acc >= bar - 0.02 and ece <= 0.10
                        aim = f"acc >= {against} - 0.02, ECE <= 0.10: {'met' if ok else 'not met'}"
                    r = {"kind": "accuracy", "data": f"{data_name} ({len(a)} / {len(b)}, {len(set(labels))} classes)",
                         "settings": settings_name, "road": name, "accuracy": acc, "macro_f1": f1, "ece": ece,
                         "n": n, "seconds": secs, "aim": aim}
                    rows.append(r)
                    print(json.dumps(r) if as_json else format_row(r), flush=True)
    finally:
        os.chdir(os.path.dirname(os.path.abspath(__file__)))
        shutil.rmtree(home, ignore_errors=True)
    if not as_json:
        print()
        print(accuracy_table(rows))


def fmt(v, digits=3):
    return "-" if v is None or v != v else f"{v:.{digits}f}"


def format_row(r):
    return (f"{r['data'].split(' (')[0]:<18} {r['settings']:<7} {r['road']:<32} acc {fmt(r['accuracy'])} "
            f"F1 {fmt(r['macro_f1'])} ECE {fmt(r['ece'])} n {r['n']:>4} {fmt(r['seconds'], 2)} s  {r['aim']}")


def accuracy_table(rows):
    """The rows as one markdown table (also used by bench/run.py)."""
    head = ["data set (train / held out)", "settings", "road", "accuracy", "macro-F1", "ECE", "titles", "seconds",
            "aim"]
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        out.append("| " + " | ".join([r["data"], r["settings"], r["road"], fmt(r["accuracy"]), fmt(r["macro_f1"]),
                                      fmt(r["ece"]), str(r["n"]), fmt(r["seconds"], 1), r["aim"]]) + " |")
    return "\n".join(out)


if __name__ == "__main__":
    main()
