/*
 * Builds and serialises XMLN trees. xxx_jxml_parse drives the jxml scanner with three callbacks
 * that share a Builder. Its cur is the innermost open element: a start tag appends a child to cur
 * and descends, an end tag marks it finished and climbs back, and text is kept as a pointer into
 * the parsed buffer. xml_calc_buf_len gives a size bound that xml_write_buf then fills through a
 * bounded writer; escapes are counted and written by matching rules.
 */
#include "xml_node.h"

#include "jxml.h"
#include "sys_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

XMLN *new_node(const char *name, int type)
{
    XMLN *n = (XMLN *)calloc(1, sizeof(XMLN));
    if (n != nullptr) {
        n->name = name;
        n->type = type;
    }
    return n;
}

void free_node(XMLN *n)
{
    // Nodes made here start with owns_data zeroed by calloc, so data pointing into the parsed
    // buffer or a caller's string is left alone.
    if (n->owns_data) {
        free((void *)n->data);
    }
    free(n);
}

const char *strip_prefix(const char *name)
{
    // Only the part after the first colon is kept: "a:b" gives "b", and a name without a colon is
    // returned whole.
    const char *colon = strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Tree building state shared by the three callbacks.
struct Builder {
    XMLN *cur;
};

void on_start(void *userdata, const char *name, const char **attrs)
{
    Builder *b = (Builder *)userdata;
    // While cur is still null the new element gets no parent, so the first start tag becomes the
    // root.
    XMLN *node = xml_node_add(b->cur, name);
    if (node == nullptr) {
        log_print(VLOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_node_add");
        b->cur = nullptr;
        return;
    }
    // Attributes come as name/value pairs ending at a null entry; a pair that cannot be allocated
    // is logged and skipped, and the element is kept.
    for (int i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
        if (xml_attr_add(node, attrs[i], attrs[i + 1]) == nullptr) {
            log_print(VLOG_ERROR, "%s, memory alloc fail!!!\r\n", "xml_attr_add");
        }
    }
    b->cur = node;
}

void on_end(void *userdata, const char *)
{
    Builder *b = (Builder *)userdata;
    if (b->cur == nullptr) {
        return;
    }
    b->cur->finish = 1;
    // The root keeps cur when it closes, which is how xxx_jxml_parse finds it after the last end
    // tag.
    if (b->cur->parent != nullptr) {
        b->cur = b->cur->parent;
    }
}

void on_text(void *userdata, const char *text, int len)
{
    Builder *b = (Builder *)userdata;
    if (b->cur != nullptr) {
        // Each text run replaces the previous one, so an element keeps only its final run.
        b->cur->data = text;
        b->cur->dlen = len;
    }
}

// Length of s with the XML escapes applied (quotes too when in_attr).
int escaped_len(const char *s, int len, bool in_attr)
{
    // Must count each character as put_escaped writes it: & as 5, < and > as 4, and a quote as 6
    // inside a value. For example, "a<b" counts 6.
    int n = 0;
    for (int i = 0; i < len; i++) {
        switch (s[i]) {
        case '&': n += 5; break;
        case '<':
        case '>': n += 4; break;
        case '"': n += in_attr ? 6 : 1; break;
        default: n += 1; break;
        }
    }
    return n;
}

// Bounded writer that remembers whether everything fitted.
struct Out {
    char *buf;
    int size;
    int pos;
    bool ok;

    void put(const char *s, int len)
    {
        // One byte is always kept for the terminator: with size 10 and pos 5, at most 4 more
        // characters fit. A failure sticks, so later puts write nothing.
        if (!ok || len >= size - pos) {  // keep room for the terminator
            ok = false;
            return;
        }
        memcpy(buf + pos, s, len);
        pos += len;
        buf[pos] = '\0';
    }
    void put(const char *s) { put(s, (int)strlen(s)); }
    void put_escaped(const char *s, int len, bool in_attr)
    {
        for (int i = 0; i < len && ok; i++) {
            switch (s[i]) {
            case '&': put("&amp;", 5); break;
            case '<': put("&lt;", 4); break;
            case '>': put("&gt;", 4); break;
            case '"':
                if (in_attr) {
                    put("&quot;", 6);
                    break;
                }
                put(s + i, 1);
                break;
            default: put(s + i, 1); break;
            }
        }
    }
};

int data_len(const XMLN *n)
{
    // A positive dlen limits the text; a zero or negative one falls back to the terminated string
    // length.
    return n->data == nullptr ? 0 : (n->dlen > 0 ? n->dlen : (int)strlen(n->data));
}

bool write_node(const XMLN *node, Out &out)
{
    out.put("<");
    out.put(node->name);
    for (const XMLN *a = node->f_attrib; a != nullptr && out.ok; a = a->next) {
        if (a->type == NTYPE_ATTRIB) {
            out.put(" ");
            out.put(a->name);
            out.put("=\"");
            out.put_escaped(a->data != nullptr ? a->data : "", data_len(a), true);
            out.put("\"");
        } else if (a->type == NTYPE_CDATA && a->data != nullptr && a->data[0] != '\n') {
            out.put(">");
            out.put_escaped(a->data, data_len(a), false);
            out.put("</");
            out.put(node->name);
            out.put(">\r\n");
            return out.ok;
        }
    }
    if (node->f_child == nullptr) {
        if (node->data != nullptr) {
            out.put(">");
            out.put_escaped(node->data, data_len(node), false);
            out.put("</");
            out.put(node->name);
            out.put(">\r\n");
        } else {
            out.put("/>\r\n");
        }
        return out.ok;
    }
    out.put(">\r\n");
    // The recursive result is read back through out.ok; a child without a name stops the output
    // and fails the write.
    for (const XMLN *c = node->f_child; c != nullptr && out.ok; c = c->next) {
        if (c->name == nullptr) {
            out.ok = false;
            break;
        }
        write_node(c, out);
    }
    out.put("</");
    out.put(node->name);
    out.put(">\r\n");
    return out.ok;
}

}  // namespace

XMLN *xxx_jxml_parse(char *buf, int len)
{
    if (buf == nullptr || len < 0) {
        return nullptr;
    }
    Builder builder = {nullptr};
    JXML_CTX *ctx = (JXML_CTX *)calloc(1, sizeof(JXML_CTX));
    if (ctx == nullptr) {
        log_print(VLOG_ERROR, "%s, memory alloc fail!!!\r\n", __FUNCTION__);
        return nullptr;
    }
    ctx->start = buf;
    ctx->end = buf + len;
    ctx->ptr = buf;
    ctx->userdata = &builder;
    ctx->on_start = on_start;
    ctx->on_end = on_end;
    ctx->on_text = on_text;
    // The callbacks build into builder while the scan runs; the tree never refers to the context,
    // so it is freed right away.
    int rc = jxml_parse(ctx);
    free(ctx);

    if (rc != 0) {
        log_print(VLOG_ERROR, "%s, err[%d]\r\n", __FUNCTION__, rc);
        // After an error, cur may be deep inside the tree, so it is climbed to the root and the
        // partial tree is deleted whole.
        XMLN *root = builder.cur;
        while (root != nullptr && root->parent != nullptr) {
            root = root->parent;
        }
        xml_node_del(root);
        return nullptr;
    }
    return builder.cur;
}

XMLN *xml_node_add(XMLN *parent, const char *name)
{
    XMLN *n = new_node(name, NTYPE_TAG);
    if (n == nullptr || parent == nullptr) {
        return n;
    }
    n->parent = parent;
    if (parent->l_child == nullptr) {
        parent->f_child = n;
    } else {
        parent->l_child->next = n;
        n->prev = parent->l_child;
    }
    parent->l_child = n;
    return n;
}

XMLN *xml_attr_add(XMLN *node, const char *name, const char *value)
{
    if (node == nullptr || name == nullptr || value == nullptr) {
        return nullptr;
    }
    XMLN *a = new_node(name, NTYPE_ATTRIB);
    if (a == nullptr) {
        return nullptr;
    }
    // The value pointer is kept, not copied, so it must outlive the node; dlen is fixed from its
    // length now.
    a->data = value;
    a->dlen = (int)strlen(value);
    if (node->l_attrib == nullptr) {
        node->f_attrib = a;
    } else {
        node->l_attrib->next = a;
        a->prev = node->l_attrib;
    }
    node->l_attrib = a;
    return a;
}

void xml_node_del(XMLN *node)
{
    if (node == nullptr) {
        return;
    }
    XMLN *a = node->f_attrib;
    while (a != nullptr) {
        XMLN *next = a->next;
        free_node(a);
        a = next;
    }
    // Each deleted child unlinks itself from this node's f_child, so the loop advances until no
    // child is left.
    while (node->f_child != nullptr) {
        xml_node_del(node->f_child);
    }
    // Unlinking from siblings and parent before the free keeps the rest of the tree consistent.
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    if (node->parent != nullptr) {
        if (node->parent->f_child == node) {
            node->parent->f_child = node->next;
        }
        if (node->parent->l_child == node) {
            node->parent->l_child = node->prev;
        }
    }
    free_node(node);
}

XMLN *xml_node_get(XMLN *parent, const char *name)
{
    if (parent == nullptr || name == nullptr) {
        return nullptr;
    }
    for (XMLN *c = parent->f_child; c != nullptr; c = c->next) {
        if (c->type == NTYPE_TAG && c->name != nullptr && strcasecmp(c->name, name) == 0) {
            return c;
        }
    }
    return nullptr;
}

int xml_name_cmp(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return strcasecmp(strip_prefix(a), strip_prefix(b));
}

void xml_name_copy(char *dst, const char *name, int n)
{
    if (dst == nullptr || name == nullptr || n <= 0) {
        return;
    }
    // strncpy leaves dst unterminated when the stripped name has n or more characters.
    strncpy(dst, strip_prefix(name), n);
}

XMLN *xml_node_get_ns(XMLN *parent, const char *name)
{
    if (parent == nullptr || name == nullptr) {
        return nullptr;
    }
    for (XMLN *c = parent->f_child; c != nullptr; c = c->next) {
        if (c->type == NTYPE_TAG && c->name != nullptr && xml_name_cmp(c->name, name) == 0) {
            return c;
        }
    }
    return nullptr;
}

XMLN *xml_attr_get_node(XMLN *node, const char *name)
{
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    for (XMLN *a = node->f_attrib; a != nullptr; a = a->next) {
        if (a->type == NTYPE_ATTRIB && a->name != nullptr && xml_name_cmp(a->name, name) == 0) {
            return a;
        }
    }
    return nullptr;
}

const char *xml_attr_get(XMLN *node, const char *name)
{
    XMLN *a = xml_attr_get_node(node, name);
    return a != nullptr ? a->data : nullptr;
}

void xml_attr_del(XMLN *node, const char *name)
{
    if (node == nullptr || name == nullptr) {
        return;
    }
    for (XMLN *a = node->f_attrib; a != nullptr; a = a->next) {
        // Compares the full name case-blind, without stripping a prefix. Only the first match is
        // removed, and f_attrib or l_attrib is fixed when it was an end of the list.
        if (a->name != nullptr && strcasecmp(a->name, name) == 0) {
            if (a->prev != nullptr) {
                a->prev->next = a->next;
            } else {
                node->f_attrib = a->next;
            }
            if (a->next != nullptr) {
                a->next->prev = a->prev;
            } else {
                node->l_attrib = a->prev;
            }
            free_node(a);
            return;
        }
    }
}

void xml_cdata_set(XMLN *node, const char *data, int len)
{
    // Null data or a length of zero or less leaves the node unchanged; the text is referenced, not
    // copied.
    if (node != nullptr && data != nullptr && len > 0) {
        node->data = data;
        node->dlen = len;
    }
}

int xml_calc_buf_len(XMLN *node)
{
    if (node == nullptr || node->name == nullptr) {
        return 0;
    }
    int name_len = (int)strlen(node->name);
    // Counts the pieces write_node emits, with spare bytes in each closing form. "<a/>\r\n" is 6
    // characters but counts 1 + 1 + 7 = 9, which also covers the terminator.
    int len = name_len + 1;
    for (XMLN *a = node->f_attrib; a != nullptr; a = a->next) {
        if (a->type == NTYPE_ATTRIB) {
            // Besides its escaped value, an attribute adds a blank, its name, =" and the closing
            // quote.
            len += (a->name ? (int)strlen(a->name) : 0) + escaped_len(a->data ? a->data : "", data_len(a), true) + 4;
        } else if (a->type == NTYPE_CDATA && a->data != nullptr && a->data[0] != '\n') {
            return len + escaped_len(a->data, data_len(a), false) + name_len + 8;
        }
    }
    if (node->f_child == nullptr) {
        if (node->data == nullptr) {
            return len + 7;
        }
        return len + escaped_len(node->data, data_len(node), false) + name_len + 9;
    }
    len += 5;
    for (XMLN *c = node->f_child; c != nullptr; c = c->next) {
        len += xml_calc_buf_len(c);
    }
    return len + name_len + 8;
}

int xml_write_buf(XMLN *node, char *buf, int size)
{
    // Fails unless the root's name alone fits with room for the terminator.
    if (node == nullptr || node->name == nullptr || buf == nullptr || size <= 0 ||
        (int)strlen(node->name) >= size) {
        return -1;
    }
    Out out = {buf, size, 0, true};
    // The buffer is terminated now and after every piece, so after a failure it holds a terminated
    // prefix of the output.
    buf[0] = '\0';
    if (!write_node(node, out)) {
        return -1;
    }
    return out.pos;
}
