#pragma once
// The kernel command line: whole-line lookups of one option, and a tokenizer that walks a
// writable copy token by token.
#include "image/format/types.h"

// Physical address of the command line of the block at param_block_ptr; 0 = none.
u64 cmdline_address();

// Value of the last name=value word, cut to buffer_size - 1 bytes and NUL-terminated (an
// empty string when absent). Returns the value's full length, or -1 when absent or when the
// line address is 0.
int cmdline_get_value_at(u64 line, const char* option, char* buffer, int buffer_size);
int cmdline_get_value(const char* option, char* buffer, int buffer_size);

// 1-based position of the first word equal to option, 0 when there is none, -1 when the line
// address is 0.
int cmdline_has_word_at(u64 line, const char* option);
int cmdline_has_word(const char* option);

// Splits the next param[=value] token of text in place (double quotes group blanks) and
// returns the text after it. value is null for a token without "=".
char* cmdline_next_token(char* text, char** param, char** value);
char* skip_blanks(const char* text);

// A number as strtoull reads it with base detection, times 2^10 ... 2^60 for one suffix
// letter K, M, G, T, P or E in either case.
u64 parse_size_suffixed(const char* text, char** end);

// Whether item is one of the comma-separated elements of list.
bool list_has_item(const char* list, const char* item);
