// The -p listing: macros, targets and meta-rules as read from the makefiles.
#include "radad.h"

// Keywords of attribute bits 0 to 18, in bit order.
static const char *_attrs[] = {
    ".PRECIOUS", ".SILENT",     ".LIBRARY",   ".EPILOG",     ".PROLOG",
    ".IGNORE",   ".SYMBOL",     ".NOINFER",   ".UPDATEALL",  ".SEQUENTIAL",
    ".SETDIR=",  ".USESHELL",   ".SWAP",      ".MKSARGS",    ".PHONY",
    ".NOSTATE",  ".IGNOREGROUP", ".EXECUTE",  ".ERRREMOVE",
};
static const int _nattrs = sizeof(_attrs) / sizeof(_attrs[0]);

static void dump_normal_target(CELLPTR cp, CELLPTR namecp, int flag);

// Writes one macro as NAME = value or NAME := value.
static void dump_macro(HASHPTR hp) {
  printf("%s ", hp->ht_name);
  if (hp->ht_flag & MF_NO_EXPAND) putchar(':');
  printf("= ");
  if (hp->ht_value != NULL) printf("%s", hp->ht_value);
  if (hp->ht_flag & MF_PROTECTED) printf("\t # PRECIOUS ");
  putchar('\n');
}

// Writes the names of a cell, or of its whole group with all set.
static void dump_name(CELLPTR cp, int quote, int all) {
  int dquote = FALSE;
  for (LINKPTR lp = &cp->ce_all; lp != NULL; lp = all ? lp->cl_next : NULL) {
    const char *name = lp->cl_prq->ce_name->ht_name;
    if (quote) {
      printf("'%s' ", name);
      continue;
    }
    if (strchr(name, ' ') != NULL) dquote = TRUE;
    if (dquote)
      printf("\"%s\" ", name);
    else
      printf("%s ", name);
  }
}

// Writes each cell of a list, as a whole entry (recurse) or by name only.
static void dump_prerequisites(LINKPTR lp, CELLPTR namecp, int quote, int recurse, int flag) {
  for (; lp != NULL; lp = lp->cl_next) {
    if (lp->cl_flag & LF_ORDER_ONLY) continue;  // written after the '|'
    if (recurse)
      dump_normal_target(lp->cl_prq, namecp, flag);
    else
      dump_name(lp->cl_prq, quote, FALSE);
  }
}

// Writes the order-only prerequisites of a cell after a '|', when it has any.
static void dump_order_only(CELLPTR cp) {
  int bar = FALSE;
  for (LINKPTR lists[2] = {cp->ce_prq, cp->ce_indprq}, *lpp = lists; lpp != lists + 2; lpp++)
    for (LINKPTR lp = *lpp; lp != NULL; lp = lp->cl_next) {
      if (!(lp->cl_flag & LF_ORDER_ONLY)) continue;
      if (!bar) printf("| ");
      bar = TRUE;
      dump_name(lp->cl_prq, FALSE, FALSE);
    }
}

// Writes the conditional macros of a cell.
static void dump_conditionals(CELLPTR cp, STRINGPTR sp, int multi, int global) {
  if (sp == NULL) return;
  dump_name(cp, FALSE, TRUE);
  printf(".%sCONDITIONALS %s\n", global ? "GLOBAL" : "", multi ? "::" : ":");
  for (; sp != NULL; sp = sp->st_next) printf("\t%s\n", sp->st_string);
}

// Writes the attribute keywords of a cell, each followed by a blank.
static void dump_attributes(CELLPTR cp) {
  for (int i = 0; i < _nattrs; i++) {
    if (!(cp->ce_attr & (1u << i))) continue;
    printf("%s", _attrs[i]);
    if ((1u << i) == AT_SETDIR && cp->ce_dir != NULL) printf("%s", cp->ce_dir);
    putchar(' ');
  }
}

// Writes one target entry: names, attributes, operator, prerequisites,
// recipe and conditional macros; a :: or %-target writes its sub-cells.
static void dump_normal_target(CELLPTR cp, CELLPTR namecp, int flag) {
  if (!(cp->ce_flag & CF_IS_TARGET) && !cp->ce_attr && cp->ce_prq == NULL) return;
  if (cp->ce_set != NULL && cp->ce_set != cp) return;

  if (cp->ce_flag & CF_MULTI_PARENT) {
    int percent = cp->ce_flag & CF_PERCENT_RULE;
    int subflag = cp->ce_prq ? cp->ce_prq->cl_prq->ce_flag : 0;
    if (!percent) subflag |= CF_MULTI_PARENT;
    dump_conditionals(cp, cp->ce_cond, TRUE, TRUE);
    putchar('\n');
    dump_prerequisites(cp->ce_prq, percent ? NULL : cp, FALSE, TRUE, subflag);
    return;
  }

  dump_name(namecp ? namecp : cp, FALSE, TRUE);
  dump_attributes(cp);
  putchar(':');
  if (flag & CF_MULTI_PARENT) putchar(':');
  if (flag & CF_EACH_PRQ) putchar('!');
  putchar(' ');
  dump_prerequisites(cp->ce_prq, NULL, FALSE, FALSE, flag);
  dump_prerequisites(cp->ce_indprq, NULL, TRUE, FALSE, flag);
  dump_order_only(cp);
  putchar('\n');

  if (cp->ce_flag & CF_GROUP_RECIPE) printf("[\n");
  for (STRINGPTR sp = cp->ce_recipe; sp != NULL; sp = sp->st_next) Dump_recipe(sp);
  if (cp->ce_flag & CF_GROUP_RECIPE) printf("]\n\n");
  dump_conditionals(cp, cp->ce_cond, flag & CF_MULTI_PARENT, FALSE);
  putchar('\n');
}

// Writes one recipe line with its prefix characters; embedded newlines are
// shown as continuations.
void Dump_recipe(STRINGPTR sp) {
  if (sp == NULL) return;
  putchar('\t');
  if (sp->st_attr & AT_SILENT) putchar('@');
  if (sp->st_attr & AT_IGNORE) putchar('-');
  if (sp->st_attr & AT_USESHELL) putchar('+');
  if (sp->st_attr & AT_SWAP) putchar('%');
  for (const char *p = sp->st_string; p && *p; p++) {
    if (*p == '\n') putchar('\\');
    putchar(*p);
  }
  putchar('\n');
}

// Writes the whole listing.
void Dump() {
  printf("# Dump of radad macro variables:\n");
  for (int i = 0; i < HASH_TABLE_SIZE; i++)
    for (HASHPTR hp = Macs[i]; hp != NULL; hp = hp->ht_next) dump_macro(hp);

  printf("\n#====================================\n");
  printf("# Dump of targets:\n\n");
  CELLPTR first = (Targets && Targets->ce_prq) ? Targets->ce_prq->cl_prq : NULL;
  for (int i = 0; i < HASH_TABLE_SIZE; i++) {
    for (HASHPTR hp = Defs[i]; hp != NULL; hp = hp->ht_next) {
      CELLPTR cp = hp->var.val.ht.ht_owner;
      if (cp == NULL || (cp->ce_flag & CF_PERCENT_RULE)) continue;
      if (cp == Root) printf("# ******* ROOT TARGET ********\n");
      if (cp == first) printf("# ******* FIRST USER DEFINED TARGET ******\n");
      dump_normal_target(cp, NULL, cp->ce_flag);
    }
  }

  printf("\n#====================================\n");
  printf("# Dump of inference graph\n\n");
  for (int i = 0; i < HASH_TABLE_SIZE; i++) {
    for (HASHPTR hp = Defs[i]; hp != NULL; hp = hp->ht_next) {
      CELLPTR cp = hp->var.val.ht.ht_owner;
      if (cp == NULL) continue;
      if ((cp->ce_flag & CF_PERCENT_RULE) && !(cp->ce_flag & CF_NOT_PREREQ))
        dump_normal_target(cp, NULL, cp->ce_flag);
    }
  }
}
