"""A pipeline trained on a small labelled set of window titles, for the feedback
tests and their child interpreters."""
import numpy as np

import Veskarim

WORK = ["quarterly report spreadsheet", "code review pull request", "project plan meeting notes",
        "email inbox outlook", "terminal build compile", "jira ticket sprint board", "budget forecast excel",
        "design document draft", "debugging stack trace", "slack standup channel"]
BREAK = ["youtube funny cats video", "netflix series episode", "reddit front page", "online game lobby",
         "music playlist spotify", "news headlines sports", "recipe cooking blog", "travel photos instagram",
         "movie trailer watch", "memes twitter feed"]
TEXTS = WORK + BREAK
LABELS = ["work"] * len(WORK) + ["break"] * len(BREAK)


def trained_pipeline(classes=None, epochs=300):
    """The label table, TF-IDF rows and a trained model3 (of `classes` outputs, else one per label);
    returns the pipeline and the class of each title."""
    p = Veskarim.IntegratedPipeline()
    p.input_encoding(list(zip(TEXTS, LABELS)))
    index = {v: k for k, v in p.reverse_map.items()}
    y = np.array([index[label] for label in LABELS])
    p.train(TEXTS, y)
    X = np.asarray(p.X)
    n = classes or len(index)
    p.initialize_model_(X, X.shape[1], n)
    p.model3.train(X, np.eye(n)[y], epochs=epochs)
    return p, y
