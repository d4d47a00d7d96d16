import type { Feedback } from '../../hooks/useAction';
import { Banner } from '../../components';

/** A control group's feedback: the success text or the failure text, as a banner. */
export function FeedbackBanner({ feedback }: { feedback: Feedback | null }) {
  return feedback ? <Banner tone={feedback.tone} title={feedback.text} /> : null;
}
