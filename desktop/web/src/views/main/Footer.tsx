// The strip along the bottom: the settings button.
import { useText } from '../../hooks';
import { store } from '../../store';
import { Icon } from '../../components/icons';

export function Footer() {
  const t = useText();
  return (
    <footer class="footer">
      <button type="button" class="footer-settings" aria-label={t('footer.settings')} onClick={() => store.openSheet('settings')}>
        <Icon name="gear" />
      </button>
    </footer>
  );
}
