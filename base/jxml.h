// The in-place XML scanner under the tree builder of xml_node.h. It walks a
// writable buffer once, cuts names, values and text by writing zero bytes
// into it, and reports start tags (with their attributes), end tags and text
// through callbacks. Elements, attributes (double-quoted or bare values),
// text, CDATA, comments and one leading declaration are understood; DTDs
// are not. Entity and character references in text and attribute values
// are decoded in place; CDATA sections stay as written.
#pragma once

#define JXML_MAX_DEPTH 1024  // stack entries; entry 0 stays empty
#define JXML_MAX_ATTRS 100   // attribute pairs; at most 99 are filled

typedef void (*jxml_start_cb)(void *userdata, const char *name, const char **attrs);
typedef void (*jxml_end_cb)(void *userdata, const char *name);
typedef void (*jxml_text_cb)(void *userdata, const char *text, int len);

// One per parse, zeroed before use. A zero byte must stand at end.
struct JXML_CTX {
    char *start;
    char *end;
    char *ptr;
    char *stack[JXML_MAX_DEPTH];
    int top;                               // open elements; 0 outside the root
    const char *attrs[JXML_MAX_ATTRS * 2]; // name, value, ...; a null name ends the list
    void *userdata;
    jxml_start_cb on_start;
    jxml_end_cb on_end;
    jxml_text_cb on_text;
};

// 0 success, -1 syntax error (the buffer is then partly cut up).
int jxml_parse(JXML_CTX *ctx);

// Decodes the predefined entities and numeric character references of
// text[0..len) in place (a reference that is unknown or malformed stays as
// written), terminates the result and returns its length.
int jxml_decode_refs(char *text, int len);
