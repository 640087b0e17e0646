// The result-row list of the sync database's statements (TableList): one node per row,
// each holding copies of its column values.
#include "filetable.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "vapra_util.h"

/* ---------------------------------------------------------------- TableList */

TableList::TableList(int iCol, char **values, TableList *next)
    : iCol(iCol < 0 ? 0 : iCol), iTotalRow(next ? next->iTotalRow + 1 : 1), ppszColValue(nullptr), pNext(nullptr)
{
    // The trailing () zeroes every slot, so a column skipped below stays null and reads back as
    // SQL NULL.
    ppszColValue = new char *[this->iCol]();
    for (int i = 0; i < this->iCol; ++i) {
        if (!values || !values[i])
            continue;
        ppszColValue[i] = strdup(values[i]);
        if (!ppszColValue[i]) {
            // A constructor that throws gets no destructor call, so the copies made so far must be
            // freed here; free accepts the null slots.
            for (int j = 0; j < i; ++j)
                free(ppszColValue[j]);
            delete[] ppszColValue;
            throw std::bad_alloc();
        }
    }
    // Linked last: if a copy fails, the caller still owns next.
    pNext = next;
}

TableList::~TableList()
{
    for (int i = 0; i < iCol; ++i)
        free(ppszColValue[i]);
    delete[] ppszColValue;
    // Unlink before deleting so that a long list does not recurse once per row.
    TableList *p = pNext;
    pNext = nullptr;
    while (p) {
        TableList *pAfter = p->pNext;
        // With its link cut, the node's own destructor finds no successor, so deletion never nests
        // deeper than one level.
        p->pNext = nullptr;
        delete p;
        p = pAfter;
    }
}

TableList *TableList::Copy()
{
    try {
        // The null next makes the copy's iTotalRow 1, whatever this row's count is.
        return new TableList(iCol, ppszColValue, nullptr);
    } catch (...) {
        DIAG_LOG("Copy row error\n");
        return nullptr;
    }
}

// Counts from this node to the tail: with three rows the head says 3, the last node 1.
int TableList::GetTotalRows() { return iTotalRow; }

const char *TableList::GetValue(int i)
{
    if (i < 0 || i >= iCol) {
        DIAG_LOG("iCol = %d\n", iCol);
        std::string strValues;
        for (int j = 0; j < iCol; ++j) {
            strValues += " ";
            strValues += ppszColValue[j] ? ppszColValue[j] : "(null)";
            strValues += " ";
        }
        DIAG_LOG("value: %s\n", strValues.c_str());
        DIAG_LOG("Out of index %d\n", i);
        return nullptr;
    }
    if (!ppszColValue[i]) {
        DIAG_LOG("NULL ColValue\n");
        return nullptr;
    }
    // Still owned by the node: the pointer dies with the list.
    return ppszColValue[i];
}
