"""Times the pipeline's TF-IDF vectoriser (70 terms) on 10,000 window titles
against scikit-learn's TfidfVectorizer(max_features=70): fit, transform to
dense rows (as the pipeline reads them) and fit_transform. scikit-learn's
vectoriser runs on one thread; ours uses the compute pool for transform, so the
one-thread rows compare like with like."""
import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

import Veskarim as V
from _harness import check_close, interleaved, main_guard, row

N = 10_000
APPS = ["Google Chrome", "Visual Studio Code", "Slack", "Microsoft Excel", "Zoom Meeting", "Spotify", "Terminal",
        "Outlook", "Figma", "YouTube", "Jira", "Notion", "Teams", "Firefox", "Word"]


def titles(n, seed=0):
    """Window titles: a document or page name of a few words, a separator and the application."""
    rng = np.random.default_rng(seed)
    words = [f"{a}{b}" for a in ("re", "pro", "de", "con", "in", "ex", "sub", "pre") for b in
             ("port", "ject", "sign", "view", "mail", "plan", "deploy", "budget", "draft", "note", "sheet", "call",
              "test", "build", "task", "board", "video", "chat", "doc", "query")]
    out = []
    for _ in range(n):
        k = int(rng.integers(2, 8))
        ws = [words[int(i) % len(words)] for i in rng.zipf(1.3, size=k)]
        if rng.random() < 0.3:
            ws.append(f"v{int(rng.integers(1, 40))}")
        app = APPS[int(rng.integers(len(APPS)))]
        out.append(" ".join(w.capitalize() if rng.random() < 0.2 else w for w in ws) + " - " + app)
    return out


def main():
    docs = titles(N)
    later = titles(N, seed=1)
    ours, ref = V._TfidfVectorizer(max_features=70), TfidfVectorizer(max_features=70)
    ours.fit(docs)
    ref.fit(docs)
    if list(ours.get_feature_names_out()) != list(ref.get_feature_names_out()):
        raise SystemExit("tfidf: the vocabularies differ; not timing")
    check_close("tfidf idf", ours.idf_, ref.idf_)
    check_close("tfidf rows", ours.transform(later).toarray(), ref.transform(later).toarray())

    fit = interleaved({"ours": lambda: ours.fit(docs), "ref": lambda: ref.fit(docs)})
    row("tfidf", f"fit {N} titles", fit["ours"], fit["ref"], "scikit-learn", aim=5)
    tr = interleaved({"ours": lambda: ours.transform(later).toarray(), "ref": lambda: ref.transform(later).toarray()})
    row("tfidf", f"transform {N} titles (dense)", tr["ours"], tr["ref"], "scikit-learn", aim=5)
    ft = interleaved({"ours": lambda: ours.fit_transform(docs), "ref": lambda: ref.fit_transform(docs)})
    row("tfidf", f"fit_transform {N} titles", ft["ours"], ft["ref"], "scikit-learn", aim=5)


if __name__ == "__main__":
    main_guard(main)
