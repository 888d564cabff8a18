"""A seeded generator of window titles of ten everyday activities, shaped as
desktop window managers show them ("file - project - application", "Inbox (3)
- account - Mail", a page title and the browser's name ...), with the noise of
real titles: counters, file names, numbers, a mistyped or missing word, mixed
case, words shared between activities and words no title has shown before.

    titles, labels = generate(n, seed=0)
    rules()  -> [(pattern, label), ...]  (regular expressions over the words)

Both the benchmarks and the tests import it; the same seed gives the same
titles on every machine (numpy's PCG64 stream)."""
import numpy as np

ACTIVITIES = {
    "coding": {
        "apps": ["Visual Studio Code", "PyCharm", "vim", "CLion", "Sublime Text", "IntelliJ IDEA"],
        "things": ["main.py", "parser.cpp", "index.ts", "utils.rs", "Makefile", "test_store.py", "README.md",
                   "server.go", "schema.sql", "build.gradle"],
        "words": ["debug", "refactor", "commit", "branch", "merge", "compile", "function", "tests", "lint",
                  "stack trace", "pull request", "diff"],
        "shapes": ["{thing} - {project} - {app}", "{thing} ({word}) - {app}", "● {thing} - {app}",
                   "{word}: {thing} - {project}", "{app} - {project} [{branch}]"],
    },
    "email": {
        "apps": ["Outlook", "Thunderbird", "Gmail", "Apple Mail", "Proton Mail"],
        "things": ["Inbox", "Sent", "Drafts", "Archive", "Re: quarterly numbers", "Fwd: invoice",
                   "Re: meeting notes", "Newsletter", "Re: contract draft"],
        "words": ["reply", "compose", "unread", "attachment", "mailbox", "message", "inbox", "folder"],
        "shapes": ["{thing} ({count}) - {account} - {app}", "{thing} - {account} - {app}",
                   "{word} - {thing} - {app}", "{app} - {thing}"],
    },
    "meeting": {
        "apps": ["Zoom Meeting", "Microsoft Teams", "Google Meet", "Webex", "Slack huddle"],
        "things": ["standup", "sprint planning", "1:1", "all hands", "design review", "customer call",
                   "retrospective", "interview"],
        "words": ["call", "meeting", "participants", "screen share", "muted", "recording", "calendar"],
        "shapes": ["{app} - {thing}", "{thing} | {app}", "{word} ({count} participants) - {app}",
                   "{thing} {word} - {app}"],
    },
    "chat": {
        "apps": ["Slack", "Discord", "WhatsApp", "Telegram", "Signal", "Messenger"],
        "things": ["#general", "#random", "#dev", "#support", "family", "friends", "team", "direct message"],
        "words": ["chat", "thread", "mentions", "reactions", "message", "channel", "dm"],
        "shapes": ["{thing} | {project} - {app}", "{app} ({count}) - {thing}", "{word} - {thing} - {app}",
                   "({count}) {app}"],
    },
    "writing": {
        "apps": ["Microsoft Word", "Google Docs", "LibreOffice Writer", "Notion", "Obsidian", "Pages"],
        "things": ["report_final.docx", "thesis draft", "proposal v2", "meeting notes", "blog post",
                   "cover letter", "user guide", "minutes.odt"],
        "words": ["document", "draft", "edit", "review", "comments", "outline", "chapter", "page"],
        "shapes": ["{thing} - {app}", "{thing} - {word} - {app}", "*{thing} - {app}", "{word} {thing} | {app}"],
    },
    "spreadsheet": {
        "apps": ["Microsoft Excel", "Google Sheets", "LibreOffice Calc", "Numbers", "Airtable"],
        "things": ["budget_2024.xlsx", "sales forecast", "inventory", "expenses Q3", "timesheet",
                   "pivot analysis", "data.csv", "KPIs"],
        "words": ["sheet", "formula", "pivot", "chart", "cells", "table", "column", "workbook"],
        "shapes": ["{thing} - {app}", "{thing} [{word}] - {app}", "{word} {count} - {thing} - {app}"],
    },
    "design": {
        "apps": ["Figma", "Adobe Photoshop", "GIMP", "Inkscape", "Blender", "Adobe Illustrator"],
        "things": ["logo_v3.psd", "landing page", "icons.svg", "mockup", "wireframes", "banner.png",
                   "scene.blend", "style guide"],
        "words": ["layer", "canvas", "export", "artboard", "brush", "render", "frame", "prototype"],
        "shapes": ["{thing} @ {count}% (RGB/8) - {app}", "{thing} - {app}", "{word} - {thing} - {app}",
                   "{app} - {thing} ({word})"],
    },
    "video": {
        "apps": ["YouTube", "Netflix", "Twitch", "VLC media player", "Prime Video", "Disney+"],
        "things": ["lofi hip hop radio", "documentary", "episode {count}", "trailer", "live stream",
                   "cooking show", "highlights", "season finale"],
        "words": ["watch", "video", "stream", "playlist", "subscribe", "series", "movie"],
        "shapes": ["{thing} - {app} - {browser}", "({count}) {thing} - {app}", "{thing} - {app}",
                   "{word}: {thing} | {app}"],
    },
    "music": {
        "apps": ["Spotify", "Apple Music", "SoundCloud", "Deezer", "foobar2000"],
        "things": ["Daft Punk - Get Lucky", "Bach - Cello Suite No. 1", "Discover Weekly", "Chill Mix",
                   "Radiohead - Creep", "Miles Davis - So What", "Liked Songs", "podcast episode {count}"],
        "words": ["playing", "album", "playlist", "track", "artist", "shuffle", "radio"],
        "shapes": ["{thing} - {app}", "{app} Premium - {thing}", "{word}: {thing} - {app}", "{thing} • {app}"],
    },
    "shopping": {
        "apps": ["Amazon", "eBay", "Etsy", "IKEA", "Zalando", "AliExpress"],
        "things": ["running shoes", "desk lamp", "cart", "order #{count}", "wishlist", "headphones",
                   "coffee grinder", "checkout"],
        "words": ["buy", "price", "deal", "shipping", "cart", "review", "order", "sale"],
        "shapes": ["{app}.com: {thing} - {browser}", "{thing} | {app} - {browser}", "{word} {thing} - {app}",
                   "Your {app} {thing} - {browser}"],
    },
}

PROJECTS = ["veskarim", "backend", "website", "infra", "mobile-app", "analytics", "research", "acme-corp"]
ACCOUNTS = ["me@example.com", "work@acme.io", "j.doe@mail.org", "team@startup.dev"]
BROWSERS = ["Mozilla Firefox", "Google Chrome", "Microsoft Edge", "Safari", "Brave"]
BRANCHES = ["main", "dev", "fix/store", "feature/login", "release-2.1"]
# Words any title may carry (noise shared between activities).
SHARED = ["new", "untitled", "draft", "review", "notes", "2024", "final", "copy", "home", "help"]


def _typo(word, rng):
    """One letter dropped, doubled or swapped, as a hurried typist leaves it."""
    if len(word) < 4:
        return word
    i = int(rng.integers(1, len(word) - 1))
    kind = int(rng.integers(3))
    if kind == 0:
        return word[:i] + word[i + 1:]
    if kind == 1:
        return word[:i] + word[i] + word[i:]
    return word[:i - 1] + word[i] + word[i - 1] + word[i + 1:]


def _title(spec, rng):
    pick = lambda seq: seq[int(rng.integers(len(seq)))]  # noqa: E731
    count = int(rng.integers(1, 120))
    text = pick(spec["shapes"]).format(
        app=pick(spec["apps"]), thing=pick(spec["things"]).format(count=count), word=pick(spec["words"]),
        project=pick(PROJECTS), account=pick(ACCOUNTS), browser=pick(BROWSERS), branch=pick(BRANCHES), count=count)
    words = text.split(" ")
    r = rng.random()
    if r < 0.10:  # a word of another activity's vocabulary or a shared one
        other = ACTIVITIES[pick(list(ACTIVITIES))]
        words.insert(int(rng.integers(len(words) + 1)), pick(other["words"] + SHARED))
    elif r < 0.18:  # a typo
        k = int(rng.integers(len(words)))
        words[k] = _typo(words[k], rng)
    elif r < 0.22 and len(words) > 2:  # a word lost
        del words[int(rng.integers(len(words)))]
    elif r < 0.27:  # a word never seen before
        words.append("x" + "".join(chr(97 + int(c)) for c in rng.integers(0, 26, 5)))
    text = " ".join(words)
    if rng.random() < 0.05:
        text = text.upper() if rng.random() < 0.5 else text.lower()
    return text


def generate(n, seed=0):
    """n titles and their activity labels, activities in turn (so every block of
    ten titles holds all ten), each title drawn from its activity's shapes."""
    rng = np.random.default_rng(seed)
    names = list(ACTIVITIES)
    labels = [names[k % len(names)] for k in range(n)]
    return [_title(ACTIVITIES[lab], rng) for lab in labels], labels


def rules():
    """One rule per activity: its applications' and words' names as alternatives."""
    out = []
    for label, spec in ACTIVITIES.items():
        names = {w.lower() for w in spec["apps"] + spec["words"] for w in w.split() if len(w) > 2}
        out.append(("|".join(sorted(names)), label))
    return out
