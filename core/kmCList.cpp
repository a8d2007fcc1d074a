/*
 * Implements the pointer list and, on top of it, a list that owns copies of strings. Removal goes
 * through Unlink, which mends the links, both ends, the cursor and the count together. The pointer
 * list frees only its nodes, so the string list has to free each text itself.
 */
#include "core/kmCList.h"

#include <cstdlib>
#include <cstring>
#include <new>

kmCList::~kmCList()
{
    Clear();
}

bool kmCList::Append(void* value)
{
    Node* node = new (std::nothrow) Node{value, m_tail, nullptr};
    // On failure the list is unchanged and the value remains the caller's to free.
    if (!node)
        return false;
    if (m_tail)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    ++m_count;
    return true;
}

// A node without a neighbour on one side is that end of the list, so m_head or m_tail takes the
// link instead. Removing the only node sets both to null.
void kmCList::Unlink(Node* node)
{
    (node->prev ? node->prev->next : m_head) = node->next;
    (node->next ? node->next->prev : m_tail) = node->prev;
    if (m_cursor == node)
        m_cursor = nullptr;
    --m_count;
    delete node;
}

void* kmCList::Remove(void* value)
{
    for (Node* node = m_head; node; node = node->next) {
        if (node->value == value) {
            Unlink(node);
            return value;
        }
    }
    return nullptr;
}

void* kmCList::RemoveHead()
{
    if (!m_head)
        return nullptr;
    // Read first, because Unlink deletes the node.
    void* value = m_head->value;
    Unlink(m_head);
    return value;
}

void kmCList::Clear()
{
    while (m_head)
        Unlink(m_head);
}

void* kmCList::GetAt(uint32_t index)
{
    if (index >= m_count)
        return nullptr;
    Node* node = m_head;
    for (uint32_t i = 0; i < index; ++i)
        node = node->next;
    m_cursor = node;
    return node->value;
}

kmCStringList::~kmCStringList()
{
    Clear();
}

void kmCStringList::Append(const char* text)
{
    if (!text)
        return;
    char* copy = strdup(text);
    if (copy && !m_list.Append(copy))
        std::free(copy);
}

void kmCStringList::Split(const char* text, char delimiter)
{
    // This frees the current strings before the text is read, so the text must not be one of them.
    Clear();
    if (!text)
        return;
    const char* run = text;
    for (const char* p = text;; ++p) {
        if (*p == delimiter || *p == 0) {
            // Splitting "a,,b" at commas stores "a" and "b": at the second comma p equals run, so
            // nothing is copied. The closing zero also ends a run, which stores the last piece.
            if (p > run) {
                char* copy = strndup(run, static_cast<size_t>(p - run));
                if (copy && !m_list.Append(copy))
                    std::free(copy);
            }
            if (*p == 0)
                break;
            run = p + 1;
        }
    }
}

void kmCStringList::Clear()
{
    // Clearing m_list directly would free the nodes and leak the strings.
    while (!m_list.IsEmpty())
        std::free(m_list.RemoveHead());
}
