// Ends of section lists. A list is known by its first node, so finding its end means walking it;
// a list built by many appends (every rule of a run planned into one job list, a long settings
// file) would walk it once per append. The end the last append left is kept, so the next append
// to the same list starts there.
#pragma once

#include <tovu/portforward.h>

namespace tovu {

// The link that ends the list *head (head itself when the list is empty): through it the next
// node is appended.
HashNode **ListEnd(HashNode **head);
// After appending to *head: last is the list's last node now.
void RememberListEnd(HashNode **head, HashNode *last);

}  // namespace tovu
