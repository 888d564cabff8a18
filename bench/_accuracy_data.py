"""Public labelled short-text data sets for the accuracy benchmark, each read from
a package of the Python registry (none ships with the library):

- "chatterbot topics": the English dialog corpus of `chatterbot-corpus`, every
  one-line utterance of at most 20 words labelled by its file's topic
  (utterances that several topics share are left out), topics with at least
  100 of them;
- "home intents": the English voice-command sentences of
  `home-assistant-intents`, labelled by their intent (eight intents). The package holds each
  intent's sentences as templates (alternatives, optional words, expansion
  rules, slots); `home_intents` draws sentences from them with a seeded
  generator, slots filled from the package's own value lists, numbers from
  their ranges and free-text slots from small word lists below.

Both give (texts, labels) with the labels as text, duplicates removed.
"""
import glob
import json
import os
import random
import re


def unambiguous(seen, min_count):
    """Texts and classes from `seen` (text -> set of classes): a text of two
    classes is left out, and so is a class with fewer than `min_count` texts."""
    pairs = [(t, next(iter(c))) for t, c in seen.items() if len(c) == 1]
    counts = {}
    for _, c in pairs:
        counts[c] = counts.get(c, 0) + 1
    pairs = [(t, c) for t, c in pairs if counts[c] >= min_count]
    return [t for t, _ in pairs], [c for _, c in pairs]


def chatterbot_topics(min_count=100, max_words=20):
    import chatterbot_corpus
    import yaml

    root = os.path.join(os.path.dirname(chatterbot_corpus.__file__), "data", "english")
    seen = {}
    for path in sorted(glob.glob(os.path.join(root, "*.yml"))):
        with open(path, encoding="utf-8") as f:
            doc = yaml.safe_load(f)
        topic = doc["categories"][0]
        for conversation in doc["conversations"]:
            for text in conversation:
                if isinstance(text, str) and text.strip() and "\n" not in text.strip() \
                        and len(text.split()) <= max_words:
                    seen.setdefault(text.strip(), set()).add(topic)
    return unambiguous(seen, min_count)


# Free-text slots and the names a home gives its areas, floors and devices.
SLOT_WORDS = {
    "area": ["kitchen", "living room", "bedroom", "office", "garage", "bathroom", "hallway", "basement", "garden",
             "dining room", "nursery", "attic"],
    "floor": ["first", "second", "ground", "upstairs", "downstairs", "top"],
    "name": ["ceiling light", "desk lamp", "heater", "coffee maker", "television", "porch light", "fan", "speaker",
             "groceries", "chores", "robot", "thermostat"],
    "message": ["dinner is ready", "time to leave", "the movie starts now", "please come downstairs"],
    "search_query": ["jazz", "the beatles", "morning news", "relaxing piano", "rock classics"],
    "zone": ["work", "school", "the gym", "home"],
    "timer_name": ["pizza", "pasta", "laundry", "tea"],
    "timer_command": ["turn off the oven", "turn on the lights", "close the blinds"],
    "shopping_list_item": ["milk", "eggs", "bread", "apples", "coffee", "butter"],
    "todo_list_item": ["call mom", "pay the bills", "water the plants", "walk the dog"],
}

_TOKEN = re.compile(r"[()\[\]|;<>{}]|[^()\[\]|;<>{}]+")


def _parse(text):
    """A template as a tree: ("seq", items) | ("alt", options) | ("perm", parts)
    | ("opt", node) | ("rule", name) | ("slot", name) | ("text", s)."""
    tokens = _TOKEN.findall(text)
    pos = 0

    def group(close):
        nonlocal pos
        options, parts, seq = [], [], []
        while pos < len(tokens):
            t = tokens[pos]
            pos += 1
            if t == close:
                break
            if t == "(":
                seq.append(group(")"))
            elif t == "[":
                seq.append(("opt", group("]")))
            elif t == "<":
                name = tokens[pos]
                pos += 2
                seq.append(("rule", name))
            elif t == "{":
                name = tokens[pos]
                pos += 2
                seq.append(("slot", name.split(":")[0]))
            elif t == "|":
                parts.append(("seq", seq))
                options.append(("perm", parts) if len(parts) > 1 else parts[0])
                parts, seq = [], []
            elif t == ";":
                parts.append(("seq", seq))
                seq = []
            else:
                seq.append(("text", t))
        parts.append(("seq", seq))
        options.append(("perm", parts) if len(parts) > 1 else parts[0])
        return ("alt", options) if len(options) > 1 else options[0]

    return group(None)


class _Sampler:
    def __init__(self, lang, rng):
        self.rules = {k: _parse(v) for k, v in lang["expansion_rules"].items()}
        self.lists = lang["lists"]
        self.rng = rng

    def slot(self, name):
        spec = self.lists.get(name)
        if spec and "values" in spec:
            value = self.rng.choice(spec["values"])
            return self.draw(_parse(str(value["in"])))
        if spec and "range" in spec:
            r = spec["range"]
            return str(self.rng.randrange(int(r["from"]), int(r["to"]) + 1, int(r.get("step", 1))))
        return self.rng.choice(SLOT_WORDS.get(name, SLOT_WORDS["name"]))

    def draw(self, node):
        kind, body = node
        if kind == "text":
            return body
        if kind == "seq":
            return "".join(self.draw(n) for n in body)
        if kind == "alt":
            return self.draw(self.rng.choice(body))
        if kind == "perm":
            parts = [self.draw(n).strip() for n in body]
            self.rng.shuffle(parts)
            return " ".join(parts)
        if kind == "opt":
            return self.draw(body) if self.rng.random() < 0.5 else ""
        if kind == "rule":
            return self.draw(self.rules[body])
        return self.slot(body)


# Eight commands of a home, as a window-title set has eight activities.
HOME_INTENTS = ("HassTurnOn", "HassTurnOff", "HassLightSet", "HassClimateGetTemperature", "HassStartTimer",
                "HassMediaPause", "HassSetVolume", "HassGetState")


def home_intents(intents=HOME_INTENTS, per_intent=150, seed=0):
    """Sentences drawn from the English templates of the chosen intents, at
    most `per_intent` distinct sentences each."""
    import home_assistant_intents as hai

    path = os.path.join(os.path.dirname(hai.__file__), "data", "en.json")
    with open(path, encoding="utf-8") as f:
        lang = json.load(f)
    rng = random.Random(seed)
    sampler = _Sampler(lang, rng)
    templates = {name: [_parse(s) for block in intent["data"] for s in block["sentences"]]
                 for name, intent in sorted(lang["intents"].items())}
    texts, labels, seen = [], [], set()
    for name in intents:
        got, tries = 0, 0
        while got < per_intent and tries < per_intent * 20:
            tries += 1
            text = " ".join(sampler.draw(rng.choice(templates[name])).split())
            if text and text not in seen:
                seen.add(text)
                texts.append(text)
                labels.append(name)
                got += 1
    return texts, labels


DATASETS = {"chatterbot topics": chatterbot_topics, "home intents": home_intents}
