// Every rule for the words of a command line, in one place: how a program's C runtime splits its
// command line back into words (argument_word, join_argument_words: the install's and set's join),
// and how a command prompt reads a line before that (prompt_line_*: kovi dump).
#include "base.h"
#include "owned.h"

#include <cwchar>

// Writes one word as the application's C runtime must read it back from its command line, and
// returns its length; with a null `out` it only measures. A word without blanks, tabs or double
// quotes stays as it is. Any other word, and an empty one, goes in double quotes; inside them a
// quote is escaped with a backslash, and the backslashes right before a quote or before the
// closing quote are doubled, since only there do backslashes escape.
size_t argument_word(const wchar_t *word, wchar_t *out) {
  if (word[0] && !wcspbrk(word, L" \t\"")) {
    size_t length = wcslen(word);
    if (out) wmemcpy(out, word, length);
    return length;
  }
  size_t length = 0;
  auto put = [&](wchar_t c, size_t times) {
    if (out) wmemset(out + length, c, times);
    length += times;
  };
  put(L'"', 1);
  size_t backslashes = 0;
  for (const wchar_t *p = word; *p; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    put(L'\\', *p == L'"' ? backslashes * 2 + 1 : backslashes);
    put(*p, 1);
    backslashes = 0;
  }
  put(L'\\', backslashes * 2);
  put(L'"', 1);
  return length;
}

wchar_t *join_argument_words(int count, const wchar_t *const *words) {
  size_t total = 1;
  for (int i = 0; i < count; ++i) total += argument_word(words[i], nullptr) + 1;
  auto *text = static_cast<wchar_t *>(heap_alloc_zero(total * sizeof(wchar_t)));
  if (!text) return nullptr;
  wchar_t *out = text;
  for (int i = 0; i < count; ++i) {
    out += argument_word(words[i], out);
    if (i + 1 < count) *out++ = L' ';
  }
  *out = L'\0';
  return text;
}

bool prompt_line_append(prompt_line *line, const wchar_t *text, size_t length) {
  if (line->length + length + 1 > line->capacity) {
    size_t grown = line->capacity ? line->capacity : 256;
    while (line->length + length + 1 > grown) grown *= 2;
    void *block = line->text ? HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, line->text, grown * sizeof(wchar_t))
                             : heap_alloc_zero(grown * sizeof(wchar_t));
    if (!block) return false;
    line->text = static_cast<wchar_t *>(block);
    line->capacity = grown;
  }
  for (size_t i = 0; i < length; ++i) {
    // The prompt reads every double quote as the start or the end of a quoted part, escaped for
    // the program's argument parsing or not.
    if (text[i] == L'"') line->quoted = !line->quoted;
  }
  wmemcpy(line->text + line->length, text, length);
  line->length += length;
  line->text[line->length] = L'\0';
  return true;
}

void prompt_line_free(prompt_line *line) {
  heap_free(line->text);
  *line = {};
}

namespace {

// What the prompt itself acts on outside quotes: redirection, command chaining, grouping and
// its escape character.
bool prompt_special(wchar_t c) { return wcschr(L"^&|<>()", c) != nullptr && c; }

bool needs_quotes(const wchar_t *word) {
  if (!*word) return true;
  for (const wchar_t *p = word; *p; ++p) {
    if (*p == L' ' || *p == L'\t' || *p == L'"' || *p == L'%' || *p < 0x20 || prompt_special(*p)) return true;
  }
  return false;
}

bool append_char(prompt_line *line, wchar_t c) { return prompt_line_append(line, &c, 1); }

bool append_backslashes(prompt_line *line, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!append_char(line, L'\\')) return false;
  return true;
}

}  // namespace

// The word is quoted for the argument parsing of the C runtime (a quote inside is \", and the
// backslashes before a quote are doubled). The prompt reads the same line first: it expands
// %NAME% inside quotes as well as outside, and acts on & | < > ( ) ^ outside its own idea of
// quotes, which every \" turns over. A percent sign, and a special character the prompt sees
// outside quotes, therefore stand alone between two quotes of their own ("%"): for the
// prompt the name after a percent sign then begins with a quote, which no variable's name does,
// and the special character is quoted; for the runtime the quotes close and reopen the argument
// around the character, which leaves it unchanged.
bool prompt_line_word(prompt_line *line, const wchar_t *word) {
  if (line->length && !append_char(line, L' ')) return false;
  if (!needs_quotes(word)) return prompt_line_append(line, word, wcslen(word));
  if (!append_char(line, L'"')) return false;
  size_t backslashes = 0;
  for (const wchar_t *p = word; *p; ++p) {
    wchar_t c = *p;
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    bool ok;
    if (c == L'"') {
      ok = append_backslashes(line, 2 * backslashes + 1) && append_char(line, L'"');
    } else if (c == L'%' || (prompt_special(c) && !line->quoted)) {
      const wchar_t alone[3] = {L'"', c, L'"'};
      ok = append_backslashes(line, 2 * backslashes) && prompt_line_append(line, alone, 3);
    } else {
      ok = append_backslashes(line, backslashes) && append_char(line, c);
    }
    if (!ok) return false;
    backslashes = 0;
  }
  return append_backslashes(line, 2 * backslashes) && append_char(line, L'"');
}
