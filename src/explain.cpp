// explain: one line on standard error for every target the make decides to
// make (--explain), naming the first reason found in the decision's order.
#include "radad.h"

#include <cmath>
#include <string>

int Explain = 0;

// The expanded recipe of the target whose state was last checked, kept
// while it stays one short line; longer recipes are not quoted.
static const size_t _SHORT_RECIPE = 60;
static std::string _recipe;
static int _recipe_lines = 0;

void Explain_recipe_start() {
  _recipe.clear();
  _recipe_lines = 0;
}

void Explain_recipe_line(const char *cmnd) {
  if (cmnd == NULL) return;
  const char *p = cmnd + strspn(cmnd, " \t");
  if (*p == '\0') return;
  if (++_recipe_lines == 1) {
    _recipe = p;
    _recipe.erase(_recipe.find_last_not_of(" \t") + 1);
  }
}

// Whether the recipe kept by Explain_recipe_line is worth quoting.
static int _short_recipe() {
  return _recipe_lines == 1 && _recipe.size() <= _SHORT_RECIPE && _recipe.find('\n') == std::string::npos;
}

// The seconds by which newer is later than older.  The only place that
// knows what one unit of ftime_t is.
static double _seconds_between(ftime_t newer, ftime_t older) { return newer > older ? (double)(newer - older) / 1e9 : 0.0; }

// A length of time in readable units: "0.25 s", "3.2 s", "42 s",
// "2 min 5 s", "3 h 10 min", "4 days 2 h".
static std::string _duration(double secs) {
  char buf[64];
  if (secs < 10 && secs != std::floor(secs)) {
    snprintf(buf, sizeof(buf), secs < 1 ? "%.2g s" : "%.1f s", secs);
    return buf;
  }
  unsigned long s = (unsigned long)secs;
  if (s < 60)
    snprintf(buf, sizeof(buf), "%lu s", s);
  else if (s < 3600 && s % 60 == 0)
    snprintf(buf, sizeof(buf), "%lu min", s / 60);
  else if (s < 3600)
    snprintf(buf, sizeof(buf), "%lu min %lu s", s / 60, s % 60);
  else if (s < 86400 && s % 3600 / 60 == 0)
    snprintf(buf, sizeof(buf), "%lu h", s / 3600);
  else if (s < 86400)
    snprintf(buf, sizeof(buf), "%lu h %lu min", s / 3600, s % 3600 / 60);
  else if (s % 86400 / 3600 == 0)
    snprintf(buf, sizeof(buf), "%lu day%s", s / 86400, s / 86400 == 1 ? "" : "s");
  else
    snprintf(buf, sizeof(buf), "%lu day%s %lu h", s / 86400, s / 86400 == 1 ? "" : "s", s % 86400 / 3600);
  return buf;
}

std::string Explain_newer_by(ftime_t newer, ftime_t older) { return _duration(_seconds_between(newer, older)); }

// The target as the user wrote it, quoted; a rule of a :: target adds its
// ordinal.
static std::string _target_text(CELLPTR cp) {
  std::string s = std::string("'") + cp->ce_name->ht_name + "'";
  if (cp->ce_count != 0) s += " (:: rule " + std::to_string(cp->ce_count) + ")";
  return s;
}

// The first prerequisite of cp with the greatest time stamp, or NULL.
static CELLPTR _newest_prerequisite(CELLPTR cp, ftime_t otime) {
  for (LINKPTR dp = cp->ce_prq; dp != NULL; dp = dp->cl_next)
    if (dp->cl_prq != NULL && !(dp->cl_flag & LF_ORDER_ONLY) && dp->cl_prq->ce_time == otime) return dp->cl_prq;
  return NULL;
}

// Whether cp is an inferred intermediate whose file is missing and which
// counts as old as its user (it was given its user's time stamp).
static int _missing_intermediate(CELLPTR cp) {
  return (cp->ce_flag & CF_INFERRED) && !(cp->ce_flag & CF_TIME_KNOWN) && cp->ce_time != 0 &&
         cp->ce_parent != NULL;
}

// The reason why the time stamps make cp out of date (otime > its time).
static std::string _time_reason(CELLPTR cp, ftime_t otime) {
  std::string who = _target_text(cp);
  CELLPTR prq = _newest_prerequisite(cp, otime);
  if (prq == NULL) return who + " is older than its prerequisites";
  std::string pname = std::string("'") + prq->ce_name->ht_name + "'";
  if (prq->ce_attr & AT_REMADE) {
    if (prq->ce_flag & CF_INFERRED) return who + " is out of date: intermediate " + pname + " had to be remade";
    return who + " is out of date: its prerequisite " + pname + " was remade";
  }
  if (prq->ce_attr & AT_PRETEND_NEW)
    return who + " is out of date: its prerequisite " + pname + " is taken as new (-w/-W)";
  if (_missing_intermediate(cp))
    who = "intermediate " + who + " (missing, as old as '" + cp->ce_parent->ce_name->ht_name + "')";
  return who + " is older than its prerequisite " + pname + " by " + Explain_newer_by(otime, cp->ce_time);
}

// The reason, in the order of the decision: the state file first, then its
// journal; then the time stamps, a missing file before a newer prerequisite;
// then -u.  Under -u the time stamps of plain files are moved to now, so -u
// is named before a newer prerequisite.
static std::string _reason(CELLPTR cp, int state_changed, int unfinished, ftime_t otime) {
  std::string who = _target_text(cp);
  if (state_changed) {
    std::string s = who + " recipe changed (state file)";
    if (_short_recipe()) s += ", now '" + _recipe + "'";
    return s;
  }
  if (unfinished) return who + " recipe did not complete last time";
  if (otime > cp->ce_time && cp->ce_time == 0)
    return who + ((cp->ce_attr & AT_PHONY) ? " is phony, so it is always made" : " does not exist");
  if (Force && (cp->ce_flag & CF_IS_TARGET)) return who + " is made unconditionally (-u)";
  return _time_reason(cp, otime);
}

std::string Explain_reason(CELLPTR cp, int state_changed, int unfinished, ftime_t otime) {
  return _reason(cp, state_changed, unfinished, otime);
}

void Explain_target(CELLPTR cp, int state_changed, int unfinished, ftime_t otime) {
  // The root cells, special targets and the parent of :: rules (whose rules
  // explain themselves) are not the user's targets to explain.
  if (cp == Root || cp == Targets) return;
  if (cp->ce_flag & (CF_SPECIAL_TARGET | CF_MULTI_PARENT)) return;
  Report("Explain -- ", "%s", _reason(cp, state_changed, unfinished, otime).c_str());
}
