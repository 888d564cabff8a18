"""The attention classifier that the training step teaches learns titles in the
form every prediction road gives it: their token ids with the padding masked
(and its token table trained with the rest), so it answers the titles it
learnt as it learnt them."""
import numpy as np

import Veskarim
from predhelp import flows_manager, needs_training_hook, places  # noqa: F401 (fixtures)

pytestmark = needs_training_hook

WORDS = {
    "coding": ["code", "vim", "compile", "debug", "git", "parser", "terminal", "tests", "build", "refactor"],
    "email": ["email", "mail", "inbox", "reply", "outlook", "compose", "unread", "forward", "draft", "archive"],
    "meeting": ["meeting", "zoom", "teams", "standup", "calendar", "call", "agenda", "sync", "retro", "invite"],
    "break": ["youtube", "coffee", "lunch", "music", "spotify", "news", "game", "recipe", "cafe", "playlist"],
}
FILL = ["the", "with", "team", "new", "my", "for", "and", "today"]


def titles(n, seed):
    rng = np.random.default_rng(seed)
    keys = sorted(WORDS)
    out = [(" ".join(list(rng.choice(FILL, 2)) + list(rng.choice(WORDS[keys[k % 4]], 2))), keys[k % 4])
           for k in range(n)]
    return [t for t, _ in out], [c for _, c in out]


def test_the_classifier_answers_titles_through_their_ids_as_it_learnt_them(flows_manager, capsys, monkeypatch):
    seen = []
    train = Veskarim.Transformer.train

    def spy(self, X, Y, *a, **k):
        seen.append((np.array(X), k.get("embedded")))
        return train(self, X, Y, *a, **k)

    monkeypatch.setattr(Veskarim.Transformer, "train", spy)
    m = flows_manager
    pipe = m.pipeline
    pipe.transformer_training_epochs = 40
    label_map = m.label_map
    texts, labels = titles(200, 0)
    pipe.train(texts, [label_map[c] for c in labels])
    pipe.transformer_utilities(datasets=list(zip(texts, labels)), rules=[], label_map=label_map)
    assert "🎉 All Model Trained!" in capsys.readouterr().out
    ((X, embedded),) = seen
    assert embedded is False
    np.testing.assert_array_equal(X, [pipe.encode(t, pipe.vocab) for t in texts])
    # The weights start from the OS's seed: held-out accuracy spreads over about
    # 0.68-0.86 from run to run, while a classifier fed rows it never learnt stays
    # near chance (0.25), so the held-out bound sits between the two.
    for (some, truth), least in ((titles(200, 0), 0.7), (titles(100, 1), 0.55)):
        ids = np.array([pipe.encode(t, pipe.vocab) for t in some])
        rows = np.asarray(pipe.model2.forward(ids, embedded=False, training=False)[0])
        assert (rows.argmax(axis=1) == [label_map[c] for c in truth]).mean() >= least
