// XML tree over the in-place scanner of jxml.h. Parsed nodes point into the
// buffer they were built from: the tree is valid only while that buffer is
// unchanged and allocated. Names match without regard to ASCII case.
#pragma once

enum {
    NTYPE_TAG = 0,     // element
    NTYPE_ATTRIB = 1,  // attribute
    NTYPE_CDATA = 2,   // text node (made by callers, written by xml_write_buf)
};

struct XMLN {
    int owns_data;     // deleting the node also frees data
    const char *name;
    int type;          // NTYPE_*
    const char *data;  // element text, attribute value or text node text
    int dlen;
    int finish;        // the element's end tag has been read
    XMLN *parent;      // null for the root and for attributes
    XMLN *f_child;
    XMLN *l_child;
    XMLN *prev;
    XMLN *next;
    XMLN *f_attrib;
    XMLN *l_attrib;
};

// Builds the tree of buf[0..len); buf[len] must be a zero byte. Returns the
// root, or null for a syntax error (logged) or a buffer without elements.
XMLN *xxx_jxml_parse(char *buf, int len);

XMLN *xml_node_get(XMLN *parent, const char *name);  // first child element of that name
void xml_node_del(XMLN *node);                        // the node and its whole subtree
XMLN *xml_node_add(XMLN *parent, const char *name);   // appended as the last child
XMLN *xml_attr_add(XMLN *node, const char *name, const char *value);

// Prefix-blind variants: "a:b" matches "b" and "c:b".
XMLN *xml_node_get_ns(XMLN *parent, const char *name);
const char *xml_attr_get(XMLN *node, const char *name);
XMLN *xml_attr_get_node(XMLN *node, const char *name);
void xml_attr_del(XMLN *node, const char *name);
void xml_cdata_set(XMLN *node, const char *data, int len);
int xml_name_cmp(const char *a, const char *b);
void xml_name_copy(char *dst, const char *name, int n);

// Serialiser: an upper bound of the written length (terminator included),
// and the writer itself (characters written, or -1 when it does not fit).
// Text and values are written with the standard XML escapes, so what the
// parser reads back is what was stored.
int xml_calc_buf_len(XMLN *node);
int xml_write_buf(XMLN *node, char *buf, int size);
