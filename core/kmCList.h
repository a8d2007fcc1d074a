#pragma once
// The runtime's doubly linked list of untyped pointers. It does not own its values. Indexed access walks
// from the head and leaves the cursor on the node it found.

#include <cstdint>

class kmCList {
public:
    struct Node {
        void* value;
        Node* prev;
        Node* next;
    };

    kmCList() = default;
    kmCList(const kmCList&) = delete;
    kmCList& operator=(const kmCList&) = delete;
    virtual ~kmCList();

    bool Append(void* value);
    // Removes the first node holding `value`; returns the value, or null when absent.
    void* Remove(void* value);
    void* RemoveHead();
    void Clear();

    void* GetAt(uint32_t index);
    uint32_t Count() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    Node* Head() const { return m_head; }
    Node* Tail() const { return m_tail; }

private:
    void Unlink(Node* node);

    uint32_t m_count = 0;
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    Node* m_cursor = nullptr;
};

// A list of owned C strings.
class kmCStringList {
public:
    kmCStringList() = default;
    kmCStringList(const kmCStringList&) = delete;
    kmCStringList& operator=(const kmCStringList&) = delete;
    ~kmCStringList();

    void Append(const char* text);
    // Clears the list, then appends every maximal run without `delimiter`; empty runs add nothing.
    void Split(const char* text, char delimiter);
    void Clear();

    const char* GetAt(uint32_t index) { return static_cast<const char*>(m_list.GetAt(index)); }
    uint32_t Count() const { return m_list.Count(); }

private:
    kmCList m_list;
};
